// durable_sink: the least an SMTP server must do before its "250" to the data, as a yardstick.
//
//   durable_sink PORT DIR
//
// Listens on 127.0.0.1:PORT; understands HELO, EHLO, MAIL, RCPT, DATA, RSET, NOOP and QUIT,
// checks nothing beyond the command order, and writes each message's text (dot-unstuffed,
// RFC 5321 section 4.5.2) to its own file in DIR. Messages are made durable in batches: a commit
// thread takes every message whose data is written, calls syncfs() once on DIR's file system
// and only then are all of them answered "250". While it syncs, the event thread goes on
// receiving and writing the next messages (group commit across connections).
//
// Prints "ready" on stdout once listening; on SIGTERM or SIGINT prints commits=N messages=M.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kMaxConns = 65536, kInCap = 256 * 1024, kOutCap = 4096 };

// Where a connection is in the dialogue.
enum Phase { kCommand, kData, kCommitting };
// Where the data scanner is within a line of the message text.
enum Scan { kLineStart, kMid, kCr, kDot, kDotCr };

typedef struct {
  int fd;
  unsigned gen;  // tells a reused slot from the connection a commit was queued for
  enum Phase phase;
  enum Scan scan;
  int have_mail, rcpts;
  int file;  // the message file during kData
  char in[kInCap];
  size_t in_len;
  char out[kOutCap];
  size_t out_len;
} Conn;

typedef struct {
  int slot;
  unsigned gen;
} Ticket;

// Tickets are handed event thread -> commit thread (pending) and back (done).
typedef struct {
  Ticket* v;
  size_t n, cap;
} TicketList;

static Conn* g_conns[kMaxConns];
static unsigned g_gen[kMaxConns];
static int g_epoll, g_done_efd, g_dir_fd;
static const char* g_dir;
static unsigned long g_seq, g_commits, g_messages;
static volatile sig_atomic_t g_stop;
static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
static TicketList g_pending, g_done;

static void die(const char* what) {
  fprintf(stderr, "durable_sink: %s: %s\n", what, strerror(errno));
  exit(2);
}

static void push(TicketList* l, Ticket t) {
  if (l->n == l->cap) {
    l->cap = l->cap ? 2 * l->cap : 256;
    l->v = realloc(l->v, l->cap * sizeof *l->v);
    if (!l->v) die("realloc");
  }
  l->v[l->n++] = t;
}

static void swap_lists(TicketList* a, TicketList* b) {
  TicketList t = *a;
  *a = *b;
  *b = t;
}

static void* commit_thread(void* arg) {
  (void)arg;
  TicketList batch = {0};
  for (;;) {
    pthread_mutex_lock(&g_mu);
    while (g_pending.n == 0) pthread_cond_wait(&g_cv, &g_mu);
    swap_lists(&batch, &g_pending);
    pthread_mutex_unlock(&g_mu);
    // One flush of the file system covers every message written before it started.
    if (syncfs(g_dir_fd) != 0) die("syncfs");
    pthread_mutex_lock(&g_mu);
    for (size_t i = 0; i < batch.n; i++) push(&g_done, batch.v[i]);
    g_commits++;
    g_messages += batch.n;
    pthread_mutex_unlock(&g_mu);
    batch.n = 0;
    uint64_t one = 1;
    if (write(g_done_efd, &one, sizeof one) != sizeof one) die("eventfd write");
  }
  return NULL;
}

static void watch(Conn* c, int slot, unsigned events) {
  struct epoll_event ev = {.events = events, .data.u64 = (uint64_t)slot};
  if (epoll_ctl(g_epoll, EPOLL_CTL_MOD, c->fd, &ev) != 0) die("epoll_ctl mod");
}

static void close_conn(int slot) {
  Conn* c = g_conns[slot];
  epoll_ctl(g_epoll, EPOLL_CTL_DEL, c->fd, NULL);  // before close: the number is reused at once
  close(c->fd);
  if (c->file >= 0) close(c->file);
  free(c);
  g_conns[slot] = NULL;
  g_gen[slot]++;
}

// Sends what is queued; what the socket does not take now waits for EPOLLOUT.
static void flush_out(int slot) {
  Conn* c = g_conns[slot];
  ssize_t k = c->out_len ? send(c->fd, c->out, c->out_len, MSG_NOSIGNAL | MSG_DONTWAIT) : 0;
  if (k < 0 && errno != EAGAIN && errno != EINTR) {
    close_conn(slot);
    return;
  }
  if (k > 0) {
    memmove(c->out, c->out + k, c->out_len - (size_t)k);
    c->out_len -= (size_t)k;
  }
  unsigned input = c->phase == kCommitting ? 0 : EPOLLIN;
  watch(c, slot, input | (c->out_len ? EPOLLOUT : 0));
}

// Replies are a few bytes to a client that waits for them.
static void reply(int slot, const char* text) {
  Conn* c = g_conns[slot];
  size_t n = strlen(text);
  if (c->out_len + n > kOutCap) {  // a client that never reads its replies
    close_conn(slot);
    return;
  }
  memcpy(c->out + c->out_len, text, n);
  c->out_len += n;
  flush_out(slot);
}

static int write_file(Conn* c, const char* p, size_t n) {
  while (n) {
    ssize_t k = write(c->file, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

// Scans message text from c->in, compacting the unstuffed text in place and writing it out.
// Returns the bytes consumed, or -1 on a write error; sets *ended at the final "." line.
static long scan_data(Conn* c, int* ended) {
  char* b = c->in;
  size_t n = c->in_len, r = 0, w = 0;
  *ended = 0;
  while (r < n && !*ended) {
    char ch = b[r];
    switch (c->scan) {
      case kMid: {  // the bulk: copy up to the next CR in one go
        char* cr = memchr(b + r, '\r', n - r);
        size_t span = cr ? (size_t)(cr - (b + r)) + 1 : n - r;
        memmove(b + w, b + r, span);
        w += span;
        r += span;
        if (cr) c->scan = kCr;
        continue;
      }
      case kLineStart:
        r++;
        if (ch == '.') {
          c->scan = kDot;  // a stuffed dot or the end: the next bytes tell
        } else {
          b[w++] = ch;
          c->scan = ch == '\r' ? kCr : kMid;
        }
        continue;
      case kCr:
        r++;
        b[w++] = ch;
        c->scan = ch == '\n' ? kLineStart : ch == '\r' ? kCr : kMid;
        continue;
      case kDot:
        r++;
        if (ch == '\r') {
          c->scan = kDotCr;
        } else {  // the leading dot was stuffing: drop it
          b[w++] = ch;
          c->scan = kMid;
        }
        continue;
      case kDotCr:
        if (ch == '\n') {
          r++;
          *ended = 1;
        } else {  // ".\r" without LF: keep the CR, rescan this byte after it
          b[w++] = '\r';
          c->scan = kCr;
        }
        continue;
    }
  }
  if (w && write_file(c, b, w) != 0) return -1;
  return (long)r;
}

static void start_data(int slot) {
  Conn* c = g_conns[slot];
  char path[4096];
  snprintf(path, sizeof path, "%s/m%012lu", g_dir, g_seq++);
  c->file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (c->file < 0) {
    reply(slot, "451 cannot create the message file\r\n");
    return;
  }
  c->phase = kData;
  c->scan = kLineStart;
  reply(slot, "354 end with <CRLF>.<CRLF>\r\n");
}

// One command line (CR LF stripped). Returns 0 when the connection is gone.
static int command(int slot, char* line) {
  Conn* c = g_conns[slot];
  if (strncasecmp(line, "HELO", 4) == 0 || strncasecmp(line, "EHLO", 4) == 0) {
    c->have_mail = c->rcpts = 0;
    reply(slot, "250 sink\r\n");
  } else if (strncasecmp(line, "MAIL", 4) == 0) {
    c->have_mail = 1;
    c->rcpts = 0;
    reply(slot, "250 OK\r\n");
  } else if (strncasecmp(line, "RCPT", 4) == 0) {
    if (!c->have_mail) {
      reply(slot, "503 MAIL first\r\n");
    } else {
      c->rcpts++;
      reply(slot, "250 OK\r\n");
    }
  } else if (strncasecmp(line, "DATA", 4) == 0) {
    if (!c->rcpts)
      reply(slot, "503 RCPT first\r\n");
    else
      start_data(slot);
  } else if (strncasecmp(line, "RSET", 4) == 0) {
    c->have_mail = c->rcpts = 0;
    reply(slot, "250 OK\r\n");
  } else if (strncasecmp(line, "NOOP", 4) == 0) {
    reply(slot, "250 OK\r\n");
  } else if (strncasecmp(line, "QUIT", 4) == 0) {
    reply(slot, "221 bye\r\n");
    if (g_conns[slot]) close_conn(slot);
    return 0;
  } else {
    reply(slot, "502 not implemented\r\n");
  }
  return g_conns[slot] != NULL;
}

// Works through what is buffered, as far as the phase allows.
static void process(int slot) {
  for (;;) {
    Conn* c = g_conns[slot];
    if (!c || c->in_len == 0 || c->phase == kCommitting) return;
    size_t used;
    if (c->phase == kData) {
      int ended;
      long k = scan_data(c, &ended);
      if (k < 0) {
        close_conn(slot);
        return;
      }
      used = (size_t)k;
      if (ended) {
        close(c->file);
        c->file = -1;
        c->phase = kCommitting;
        c->have_mail = c->rcpts = 0;
        pthread_mutex_lock(&g_mu);
        push(&g_pending, (Ticket){slot, g_gen[slot]});
        pthread_cond_signal(&g_cv);
        pthread_mutex_unlock(&g_mu);
        flush_out(slot);  // no more input until the reply
        if (!g_conns[slot]) return;
      }
    } else {
      char* nl = memchr(c->in, '\n', c->in_len);
      if (!nl) {
        if (c->in_len == kInCap) close_conn(slot);  // no command is that long
        return;
      }
      used = (size_t)(nl - c->in) + 1;
      *nl = 0;
      if (nl > c->in && nl[-1] == '\r') nl[-1] = 0;
      if (!command(slot, c->in)) return;
      c = g_conns[slot];
    }
    memmove(c->in, c->in + used, c->in_len - used);
    c->in_len -= used;
  }
}

static void on_readable(int slot) {
  Conn* c = g_conns[slot];
  ssize_t k = recv(c->fd, c->in + c->in_len, kInCap - c->in_len, MSG_DONTWAIT);
  if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) {
    close_conn(slot);
    return;
  }
  if (k > 0) c->in_len += (size_t)k;
  process(slot);
}

static void on_committed(void) {
  uint64_t n;
  if (read(g_done_efd, &n, sizeof n) != sizeof n) return;
  TicketList done = {0};
  pthread_mutex_lock(&g_mu);
  swap_lists(&done, &g_done);
  pthread_mutex_unlock(&g_mu);
  for (size_t i = 0; i < done.n; i++) {
    int slot = done.v[i].slot;
    Conn* c = g_conns[slot];
    if (!c || g_gen[slot] != done.v[i].gen) continue;  // the client left meanwhile
    c->phase = kCommand;
    reply(slot, "250 OK\r\n");
    process(slot);  // a pipelining client may have sent its next commands already
  }
  free(done.v);
}

static void on_accept(int lfd) {
  for (;;) {
    int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int slot = -1;
    for (int i = 0; i < kMaxConns; i++)
      if (!g_conns[i]) {
        slot = i;
        break;
      }
    if (slot < 0) {
      close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Conn* c = calloc(1, sizeof *c);
    if (!c) die("calloc");
    c->fd = fd;
    c->file = -1;
    g_conns[slot] = c;
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = (uint64_t)slot};
    if (epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl add");
    reply(slot, "220 durable sink ready\r\n");
  }
}

static void on_signal(int sig) {
  (void)sig;
  g_stop = 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: durable_sink PORT DIR\n");
    return 2;
  }
  g_dir = argv[2];
  g_dir_fd = open(g_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_dir_fd < 0) die(g_dir);
  struct sigaction sa = {.sa_handler = on_signal};
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  signal(SIGPIPE, SIG_IGN);

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1]))};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, (struct sockaddr*)&addr, sizeof addr) != 0) die("bind");
  if (listen(lfd, 1024) != 0) die("listen");

  g_epoll = epoll_create1(EPOLL_CLOEXEC);
  g_done_efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (g_epoll < 0 || g_done_efd < 0) die("epoll/eventfd");
  // Slots 0..kMaxConns-1 are connections; these two tags sit above them.
  struct epoll_event ev = {.events = EPOLLIN, .data.u64 = kMaxConns};
  epoll_ctl(g_epoll, EPOLL_CTL_ADD, lfd, &ev);
  ev.data.u64 = kMaxConns + 1;
  epoll_ctl(g_epoll, EPOLL_CTL_ADD, g_done_efd, &ev);

  pthread_t th;
  if (pthread_create(&th, NULL, commit_thread, NULL)) die("pthread_create");
  printf("ready\n");
  fflush(stdout);

  struct epoll_event evs[256];
  while (!g_stop) {
    int n = epoll_wait(g_epoll, evs, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int i = 0; i < n; i++) {
      uint64_t tag = evs[i].data.u64;
      if (tag == kMaxConns) {
        on_accept(lfd);
      } else if (tag == kMaxConns + 1) {
        on_committed();
      } else {
        int slot = (int)tag;
        if (g_conns[slot] && (evs[i].events & EPOLLOUT)) flush_out(slot);
        if (g_conns[slot] && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) on_readable(slot);
      }
    }
  }
  pthread_mutex_lock(&g_mu);
  printf("commits=%lu\nmessages=%lu\n", g_commits, g_messages);
  pthread_mutex_unlock(&g_mu);
  return 0;
}
