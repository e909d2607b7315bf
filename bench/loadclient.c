// loadclient: the load side of compare.py, one thread per connection, 127.0.0.1 only.
//
//   loadclient smtp PORT CONNS SIZE MAX_MSGS SECS RCPT
//       Each connection: greeting, HELO, then in lock step MAIL / RCPT / DATA / the message and "."
//       in one send / the reply, until MAX_MSGS messages have been started or SECS have passed;
//       then QUIT. A message is SIZE bytes of text in CR LF lines, none starting with '.'.
//       Latency: from the return of the send() that holds the final "." line to the complete
//       reply to it (the server's "250" after the end of data, RFC 5321 section 4.1.1.4).
//   loadclient pop3 PORT SESSIONS PASSWORD SIZE
//       Session i logs in as u(i+1) (USER/PASS), then, once every session has logged in, STAT and
//       RETR 1..n in lock step; each RETR's text (between the "+OK" line and the final ".") must
//       be SIZE bytes. The clock runs from the release of the sessions to the last RETR's end.
//   loadclient http PORT CONNS SECS AUTH PATH [PATH...]
//       HTTP/1.0 GETs with "Authorization: Basic AUTH", one connection per request (the server
//       closes it), the paths taken in turn, for SECS; a page counts when its status is 200.
//   loadclient handshake PORT CONNS SECS
//       Each connection: a full TLS handshake, the greeting line, QUIT and its reply, close;
//       CONNS threads in turn for SECS. Counts completed handshakes per second.
//
// Options before the mode:
//   --tls        TLS from the first byte (the implicit-TLS ports; handshake always does this)
//   --starttls   SMTP: EHLO, STARTTLS, the handshake, then HELO (RFC 3207 section 4);
//                POP3: STLS, the handshake, then USER/PASS (RFC 2595 section 4)
//   --per-conn K SMTP: K messages per connection, then QUIT and a new connection (0: one for all)
// Every connection makes a new TLS session: no session cache, no tickets, so each pays a full
// handshake. Certificates are not verified (a self-signed one on loopback).
//
// Prints one key=value per line on stdout. MB = 10^6 bytes of message text.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum { kLine = 78, kIoTimeoutSecs = 60, kReplyCap = 64 * 1024 };

static int g_port;
// How a connection secures itself: not at all, from the first byte, or after the upgrade command.
static enum { kTlsNone, kTlsImplicit, kTlsUpgrade } g_tls;
static SSL_CTX* g_tls_ctx;
static long g_per_conn;
static char g_tls_seen[128];  // the first session's version and cipher, for the report
static pthread_mutex_t g_tls_seen_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_barrier_t g_ready;
static double g_start, g_deadline;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void die(const char* what) {
  fprintf(stderr, "loadclient: %s: %s\n", what, strerror(errno));
  exit(2);
}

static int connect_loopback(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((unsigned short)g_port)};
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  // Each message goes out as one send; Nagle would hold its tail back for the peer's delayed ACK.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct timeval tv = {.tv_sec = kIoTimeoutSecs};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A connection, clear or TLS, and reply reading with the bytes after the reply kept for the
// next call.
typedef struct {
  int fd;
  SSL* ssl;
  char buf[kReplyCap];
  size_t have;
} Reader;

// send() and recv() through the connection's TLS session when it has one; errno is EIO for a
// TLS failure, so that callers never take it for EINTR.
static ssize_t conn_send(Reader* r, const char* p, size_t n) {
  if (!r->ssl) return send(r->fd, p, n, MSG_NOSIGNAL);
  int k = SSL_write(r->ssl, p, n > INT_MAX ? INT_MAX : (int)n);
  if (k > 0) return k;
  errno = EIO;
  return -1;
}

static ssize_t conn_recv(Reader* r, char* p, size_t cap) {
  if (!r->ssl) return recv(r->fd, p, cap, 0);
  int k = SSL_read(r->ssl, p, cap > INT_MAX ? INT_MAX : (int)cap);
  if (k > 0) return k;
  if (SSL_get_error(r->ssl, k) == SSL_ERROR_ZERO_RETURN) return 0;
  errno = EIO;
  return -1;
}

static int send_all(Reader* r, const char* p, size_t n) {
  while (n) {
    ssize_t k = conn_send(r, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

// A client context that never resumes: no session cache, no tickets asked for.
static void tls_init(void) {
  g_tls_ctx = SSL_CTX_new(TLS_client_method());
  if (!g_tls_ctx) die("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(g_tls_ctx, TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(g_tls_ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(g_tls_ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(g_tls_ctx, SSL_VERIFY_NONE, NULL);
}

// The client's handshake on the connection. A server that sent anything before it (after
// STARTTLS's 220 or STLS's +OK) broke the upgrade (RFC 3207 section 5).
static int start_tls(Reader* r) {
  if (r->have) return -1;
  r->ssl = SSL_new(g_tls_ctx);
  if (!r->ssl || SSL_set_fd(r->ssl, r->fd) != 1 || SSL_connect(r->ssl) != 1) {
    ERR_clear_error();
    return -1;
  }
  pthread_mutex_lock(&g_tls_seen_lock);
  if (!g_tls_seen[0])
    snprintf(g_tls_seen, sizeof g_tls_seen, "%s_%s", SSL_get_version(r->ssl), SSL_get_cipher_name(r->ssl));
  pthread_mutex_unlock(&g_tls_seen_lock);
  return 0;
}

// Sends the closing alert (not waiting for the server's) and closes.
static void conn_close(Reader* r) {
  if (r->ssl) {
    SSL_shutdown(r->ssl);
    SSL_free(r->ssl);
    r->ssl = NULL;
  }
  if (r->fd >= 0) close(r->fd);
  r->fd = -1;
  r->have = 0;
}

static void print_tls_seen(void) {
  if (g_tls_seen[0]) printf("tls=%s\n", g_tls_seen);
}

// One complete reply line into line (NUL-terminated, CR LF kept); -1 on close or error.
static int read_line(Reader* r, char* line, size_t cap) {
  for (;;) {
    char* nl = memchr(r->buf, '\n', r->have);
    if (nl) {
      size_t len = (size_t)(nl - r->buf) + 1;
      size_t c = len < cap - 1 ? len : cap - 1;
      memcpy(line, r->buf, c);
      line[c] = 0;
      memmove(r->buf, r->buf + len, r->have - len);
      r->have -= len;
      return 0;
    }
    if (r->have == sizeof r->buf) return -1;
    ssize_t k = conn_recv(r, r->buf + r->have, sizeof r->buf - r->have);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    r->have += (size_t)k;
  }
}

// SMTP reply code, continuation lines ("250-") skipped (RFC 5321 section 4.2.1); -1 on error.
static int smtp_reply(Reader* r) {
  char line[1024];
  for (;;) {
    if (read_line(r, line, sizeof line)) return -1;
    if (strlen(line) < 4) return -1;
    if (line[3] != '-') return atoi(line);
  }
}

static int cmp_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

// Nearest-rank percentile of sorted values.
static double percentile(const double* v, long n, double p) {
  if (n == 0) return 0;
  long k = (long)((double)n * p / 100.0 + 0.999999) - 1;
  if (k < 0) k = 0;
  if (k >= n) k = n - 1;
  return v[k];
}

static double cpu_secs(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         (double)ru.ru_stime.tv_usec / 1e6;
}

// ------------------------------------------------------------------ SMTP
static long g_size, g_max_msgs;
static const char* g_rcpt;
static atomic_long g_started;

typedef struct {
  int idx;
  long ok, failed;
  double last_end;
  double* lat;  // seconds, one per accepted message
  long lat_cap;
  int setup_failed;
} SmtpConn;

// The message: a header with a per-message counter written in place, then 'x' lines.
static char* build_message(long size, size_t* counter_at) {
  static const char head_fmt[] = "From: <bench@bench.invalid>\r\nSubject: bench %010d\r\n\r\n";
  char head[128];
  int hl = snprintf(head, sizeof head, head_fmt, 0);
  if (size < hl + 2) size = hl + 2;
  char* m = malloc((size_t)size + 3);
  if (!m) die("malloc");
  memcpy(m, head, (size_t)hl);
  *counter_at = (size_t)(strstr(head, "bench 0") - head) + 6;
  long pos = hl;
  while (pos < size) {
    long rest = size - pos;
    // A full line, unless that would leave one byte, which cannot end in CR LF.
    long n = rest == kLine + 3 ? kLine + 1 : rest >= kLine + 2 ? kLine : rest - 2;
    memset(m + pos, 'x', (size_t)n);
    m[pos + n] = '\r';
    m[pos + n + 1] = '\n';
    pos += n + 2;
  }
  memcpy(m + size, ".\r\n", 3);
  return m;
}

// A new connection up to the reply to HELO; with --starttls first EHLO, STARTTLS and the
// handshake, after which the session starts over (RFC 3207 section 4.2).
static int smtp_open(Reader* r) {
  r->fd = connect_loopback();
  if (r->fd < 0) return -1;
  if (g_tls == kTlsImplicit && start_tls(r)) return -1;
  if (smtp_reply(r) != 220) return -1;
  if (g_tls == kTlsUpgrade) {
    if (send_all(r, "EHLO bench.invalid\r\n", 20) || smtp_reply(r) != 250) return -1;
    if (send_all(r, "STARTTLS\r\n", 10) || smtp_reply(r) != 220 || start_tls(r)) return -1;
  }
  if (send_all(r, "HELO bench.invalid\r\n", 20) || smtp_reply(r) != 250) return -1;
  return 0;
}

static void smtp_quit(Reader* r) {
  send_all(r, "QUIT\r\n", 6);
  smtp_reply(r);
  conn_close(r);
}

static void* smtp_thread(void* arg) {
  SmtpConn* c = arg;
  Reader* r = calloc(1, sizeof *r);
  size_t counter_at;
  char* msg = build_message(g_size, &counter_at);
  char cmd[512];
  long on_conn = 0;  // messages sent on this connection
  if (smtp_open(r)) c->setup_failed = 1;
  pthread_barrier_wait(&g_ready);  // all sessions open
  pthread_barrier_wait(&g_ready);  // the clock and the deadline are set
  if (c->setup_failed) goto out;
  int rl = snprintf(cmd, sizeof cmd, "RCPT TO:<%s>\r\n", g_rcpt);
  for (;;) {
    if (now() >= g_deadline) break;
    long seq = atomic_fetch_add(&g_started, 1);
    if (seq >= g_max_msgs) break;
    if (g_per_conn && on_conn == g_per_conn) {  // a new connection, and with TLS a new session
      smtp_quit(r);
      on_conn = 0;
      if (smtp_open(r)) goto broken;
    }
    on_conn++;
    char digits[16];
    snprintf(digits, sizeof digits, "%010ld", seq % 10000000000L);
    memcpy(msg + counter_at, digits, 10);
    if (send_all(r, "MAIL FROM:<bench@bench.invalid>\r\n", 33) || smtp_reply(r) != 250) goto broken;
    if (send_all(r, cmd, (size_t)rl) || smtp_reply(r) / 100 != 2) goto broken;
    if (send_all(r, "DATA\r\n", 6) || smtp_reply(r) != 354) goto broken;
    if (send_all(r, msg, (size_t)g_size + 3)) goto broken;
    double t_end = now();
    int code = smtp_reply(r);
    double t_reply = now();
    if (code < 0) goto broken;
    if (code != 250) {
      c->failed++;
      continue;
    }
    c->ok++;
    c->last_end = t_reply;
    if (c->ok <= c->lat_cap) c->lat[c->ok - 1] = t_reply - t_end;
  }
  smtp_quit(r);
  goto out;
broken:
  c->failed++;
out:
  conn_close(r);
  free(msg);
  free(r);
  return NULL;
}

static int run_smtp(int conns, double secs) {
  SmtpConn* cs = calloc((size_t)conns, sizeof *cs);
  pthread_t* th = calloc((size_t)conns, sizeof *th);
  pthread_barrier_init(&g_ready, NULL, (unsigned)conns + 1);
  for (int i = 0; i < conns; i++) {
    cs[i].idx = i;
    cs[i].lat_cap = g_max_msgs;
    cs[i].lat = malloc(sizeof(double) * (size_t)g_max_msgs);
    if (!cs[i].lat) die("malloc");
    // Stacks small: 64 threads of the default 8 MiB are only address space, but keep it tidy.
    pthread_attr_t at;
    pthread_attr_init(&at);
    pthread_attr_setstacksize(&at, 256 * 1024);
    if (pthread_create(&th[i], &at, smtp_thread, &cs[i])) die("pthread_create");
    pthread_attr_destroy(&at);
  }
  double open_t0 = now();
  pthread_barrier_wait(&g_ready);
  g_start = now();
  g_deadline = g_start + secs;
  pthread_barrier_wait(&g_ready);
  double cpu0 = cpu_secs();
  long ok = 0, failed = 0, nlat = 0, setup_failed = 0;
  double last = g_start;
  for (int i = 0; i < conns; i++) {
    pthread_join(th[i], NULL);
    ok += cs[i].ok;
    failed += cs[i].failed;
    setup_failed += cs[i].setup_failed;
    if (cs[i].ok && cs[i].last_end > last) last = cs[i].last_end;
  }
  double* all = malloc(sizeof(double) * (size_t)(ok ? ok : 1));
  for (int i = 0; i < conns; i++)
    for (long k = 0; k < cs[i].ok && k < cs[i].lat_cap; k++) all[nlat++] = cs[i].lat[k];
  qsort(all, (size_t)nlat, sizeof *all, cmp_double);
  double el = last - g_start;
  if (el <= 0) el = 1e-9;
  printf("msgs=%ld\nfailed=%ld\nsessions_failed=%ld\nsecs=%.3f\nopen_secs=%.3f\n", ok, failed, setup_failed, el,
         g_start - open_t0);
  printf("msgs_per_s=%.1f\nmb_per_s=%.2f\n", (double)ok / el, (double)ok * (double)g_size / 1e6 / el);
  printf("p50_ms=%.3f\np99_ms=%.3f\nmax_ms=%.3f\n", percentile(all, nlat, 50) * 1e3, percentile(all, nlat, 99) * 1e3,
         nlat ? all[nlat - 1] * 1e3 : 0.0);
  printf("client_cpu_s=%.2f\n", cpu_secs() - cpu0);
  print_tls_seen();
  return failed || setup_failed ? 1 : 0;
}

// ------------------------------------------------------------------ POP3
static const char* g_password;

typedef struct {
  int idx;
  long ok, bad, bytes;
  double last_end;
  int failed;
} Pop3Sess;

static int pop3_ok(Reader* r) {
  char line[1024];
  return read_line(r, line, sizeof line) == 0 && strncmp(line, "+OK", 3) == 0 ? 0 : -1;
}

// Reads one multi-line reply after its "+OK" line, up to the final "CRLF.CRLF" (RFC 1939
// section 3). Lock step: nothing follows it, so the end is always the last bytes received.
// Returns the text's length, -1 on error.
static long pop3_body(Reader* r, char* big, size_t cap) {
  // The body starts with what the first line left in the reader.
  size_t have = r->have;
  memcpy(big, r->buf, have);
  r->have = 0;
  char tail[5] = {0, 0, 0, '\r', '\n'};  // the +OK line's CR LF comes before the body
  long total = 0;
  for (;;) {
    if (have >= 5) {
      memcpy(tail, big + have - 5, 5);
    } else if (have) {
      memmove(tail, tail + have, 5 - have);
      memcpy(tail + 5 - have, big, have);
    }
    total += (long)have;
    if (total >= 3 && memcmp(tail, "\r\n.\r\n", 5) == 0) return total - 3;
    ssize_t k = conn_recv(r, big, cap);
    if (k < 0 && errno == EINTR) {
      have = 0;
      continue;
    }
    if (k <= 0) return -1;
    have = (size_t)k;
  }
}

static void* pop3_thread(void* arg) {
  Pop3Sess* s = arg;
  Reader* r = calloc(1, sizeof *r);
  size_t cap = 1 << 20;
  char* big = malloc(cap);
  char cmd[256], line[1024];
  r->fd = connect_loopback();
  int ok = r->fd >= 0 && (g_tls != kTlsImplicit || start_tls(r) == 0) && pop3_ok(r) == 0;
  if (ok && g_tls == kTlsUpgrade) ok = send_all(r, "STLS\r\n", 6) == 0 && pop3_ok(r) == 0 && start_tls(r) == 0;
  if (ok) {
    int n = snprintf(cmd, sizeof cmd, "USER u%d\r\n", s->idx + 1);
    ok = send_all(r, cmd, (size_t)n) == 0 && pop3_ok(r) == 0;
  }
  if (ok) {
    int n = snprintf(cmd, sizeof cmd, "PASS %s\r\n", g_password);
    ok = send_all(r, cmd, (size_t)n) == 0 && pop3_ok(r) == 0;
  }
  s->failed = !ok;
  pthread_barrier_wait(&g_ready);
  if (!ok) goto out;
  long count = -1;
  if (send_all(r, "STAT\r\n", 6) || read_line(r, line, sizeof line) || sscanf(line, "+OK %ld", &count) != 1) {
    s->failed = 1;
    goto out;
  }
  for (long i = 1; i <= count; i++) {
    int n = snprintf(cmd, sizeof cmd, "RETR %ld\r\n", i);
    if (send_all(r, cmd, (size_t)n) || pop3_ok(r)) {
      s->failed = 1;
      goto out;
    }
    long got = pop3_body(r, big, cap);
    if (got < 0) {
      s->failed = 1;
      goto out;
    }
    s->bytes += got;
    if (got == g_size)
      s->ok++;
    else
      s->bad++;
    s->last_end = now();
  }
  send_all(r, "QUIT\r\n", 6);
  pop3_ok(r);
out:
  conn_close(r);
  free(big);
  free(r);
  return NULL;
}

static int run_pop3(int sessions) {
  Pop3Sess* ss = calloc((size_t)sessions, sizeof *ss);
  pthread_t* th = calloc((size_t)sessions, sizeof *th);
  pthread_barrier_init(&g_ready, NULL, (unsigned)sessions + 1);
  for (int i = 0; i < sessions; i++) {
    ss[i].idx = i;
    if (pthread_create(&th[i], NULL, pop3_thread, &ss[i])) die("pthread_create");
  }
  pthread_barrier_wait(&g_ready);
  g_start = now();
  double cpu0 = cpu_secs();
  long ok = 0, bad = 0, bytes = 0, failed = 0;
  double last = g_start;
  for (int i = 0; i < sessions; i++) {
    pthread_join(th[i], NULL);
    ok += ss[i].ok;
    bad += ss[i].bad;
    bytes += ss[i].bytes;
    failed += ss[i].failed;
    if (ss[i].last_end > last) last = ss[i].last_end;
  }
  double el = last - g_start;
  if (el <= 0) el = 1e-9;
  printf("msgs=%ld\nbad=%ld\nsessions_failed=%ld\nbytes=%ld\nsecs=%.3f\n", ok, bad, failed, bytes, el);
  printf("msgs_per_s=%.1f\nmb_per_s=%.2f\nclient_cpu_s=%.2f\n", (double)ok / el, (double)bytes / 1e6 / el,
         cpu_secs() - cpu0);
  print_tls_seen();
  return bad || failed ? 1 : 0;
}

// ------------------------------------------------------------------ HTTP
static const char* g_auth;
static char** g_paths;
static int g_npaths;
static atomic_long g_next_path;

typedef struct {
  long ok, failed, bytes;
  double* lat;
  long lat_n, lat_cap;
} HttpConn;

static void* http_thread(void* arg) {
  HttpConn* h = arg;
  size_t cap = 1 << 20;
  char* big = malloc(cap);
  Reader* r = calloc(1, sizeof *r);
  char req[2048];
  pthread_barrier_wait(&g_ready);
  while (now() < g_deadline) {
    const char* path = g_paths[atomic_fetch_add(&g_next_path, 1) % g_npaths];
    int n = snprintf(req, sizeof req, "GET %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\nAuthorization: Basic %s\r\n\r\n",
                     path, g_port, g_auth);
    double t0 = now();
    r->fd = connect_loopback();
    if (r->fd < 0 || send_all(r, req, (size_t)n)) {
      conn_close(r);
      h->failed++;
      continue;
    }
    size_t have = 0;
    long total = 0;
    int status = 0;
    for (;;) {  // HTTP/1.0: the page ends when the server closes
      ssize_t k = conn_recv(r, big + have, cap - have);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      if (!status) {
        have += (size_t)k;
        char* sp = memchr(big, ' ', have);
        if (sp && big + have - sp >= 4) status = atoi(sp + 1);
        if (!status && have < cap) continue;
        total += (long)have;
        have = 0;
      } else {
        total += k;
      }
    }
    conn_close(r);
    double t1 = now();
    if (status == 200) {
      h->ok++;
      h->bytes += total;
      if (h->lat_n < h->lat_cap) h->lat[h->lat_n++] = t1 - t0;
    } else {
      h->failed++;
    }
  }
  free(big);
  free(r);
  return NULL;
}

// Starts n threads of fn, the i-th given items + i * item_size, held at the barrier; once all
// wait, the clock starts with its deadline SECS away and they are released. The threads to join.
static pthread_t* start_timed(int n, void* (*fn)(void*), void* items, size_t item_size, double secs) {
  pthread_t* th = calloc((size_t)n, sizeof *th);
  pthread_barrier_init(&g_ready, NULL, (unsigned)n + 1);
  g_deadline = now() + secs + 3600;  // set for real once all threads wait
  for (int i = 0; i < n; i++)
    if (pthread_create(&th[i], NULL, fn, (char*)items + (size_t)i * item_size)) die("pthread_create");
  g_start = now();
  g_deadline = g_start + secs;
  pthread_barrier_wait(&g_ready);
  return th;
}

static int run_http(int conns, double secs) {
  HttpConn* hs = calloc((size_t)conns, sizeof *hs);
  for (int i = 0; i < conns; i++) {
    hs[i].lat_cap = 1 << 20;
    hs[i].lat = malloc(sizeof(double) * (size_t)hs[i].lat_cap);
  }
  pthread_t* th = start_timed(conns, http_thread, hs, sizeof *hs, secs);
  double cpu0 = cpu_secs();
  long ok = 0, failed = 0, bytes = 0, nlat = 0;
  for (int i = 0; i < conns; i++) {
    pthread_join(th[i], NULL);
    ok += hs[i].ok;
    failed += hs[i].failed;
    bytes += hs[i].bytes;
    nlat += hs[i].lat_n;
  }
  double el = now() - g_start;
  double* all = malloc(sizeof(double) * (size_t)(nlat ? nlat : 1));
  long k = 0;
  for (int i = 0; i < conns; i++)
    for (long j = 0; j < hs[i].lat_n; j++) all[k++] = hs[i].lat[j];
  qsort(all, (size_t)nlat, sizeof *all, cmp_double);
  printf("pages=%ld\nfailed=%ld\nbytes=%ld\nsecs=%.3f\npages_per_s=%.1f\n", ok, failed, bytes, el, (double)ok / el);
  printf("p50_ms=%.3f\np99_ms=%.3f\nclient_cpu_s=%.2f\n", percentile(all, nlat, 50) * 1e3,
         percentile(all, nlat, 99) * 1e3, cpu_secs() - cpu0);
  return failed ? 1 : 0;
}

// ------------------------------------------------------------------ handshakes
typedef struct {
  long ok, failed;
} HandshakeConn;

static void* handshake_thread(void* arg) {
  HandshakeConn* h = arg;
  Reader* r = calloc(1, sizeof *r);
  char line[1024];
  pthread_barrier_wait(&g_ready);
  while (now() < g_deadline) {
    r->fd = connect_loopback();
    // The greeting shows the server took the session; QUIT ends it as a client would.
    int ok = r->fd >= 0 && start_tls(r) == 0 && read_line(r, line, sizeof line) == 0 &&
             send_all(r, "QUIT\r\n", 6) == 0 && read_line(r, line, sizeof line) == 0;
    conn_close(r);
    if (ok)
      h->ok++;
    else
      h->failed++;
  }
  free(r);
  return NULL;
}

static int run_handshake(int conns, double secs) {
  HandshakeConn* hs = calloc((size_t)conns, sizeof *hs);
  pthread_t* th = start_timed(conns, handshake_thread, hs, sizeof *hs, secs);
  double cpu0 = cpu_secs();
  long ok = 0, failed = 0;
  for (int i = 0; i < conns; i++) {
    pthread_join(th[i], NULL);
    ok += hs[i].ok;
    failed += hs[i].failed;
  }
  double el = now() - g_start;
  printf("handshakes=%ld\nfailed=%ld\nsecs=%.3f\nhandshakes_per_s=%.1f\nclient_cpu_s=%.2f\n", ok, failed, el,
         (double)ok / el, cpu_secs() - cpu0);
  print_tls_seen();
  return failed ? 1 : 0;
}

int main(int argc, char** argv) {
  int first = 1;  // options come before the mode
  int bad_option = 0;
  for (; first < argc && strncmp(argv[first], "--", 2) == 0; first++) {
    if (strcmp(argv[first], "--tls") == 0)
      g_tls = kTlsImplicit;
    else if (strcmp(argv[first], "--starttls") == 0)
      g_tls = kTlsUpgrade;
    else if (strcmp(argv[first], "--per-conn") == 0 && first + 1 < argc)
      g_per_conn = atol(argv[++first]);
    else
      bad_option = 1;
  }
  argc = bad_option ? 0 : argc - (first - 1);  // no mode matches: the usage below
  argv += first - 1;
  tls_init();
  if (argc >= 5 && strcmp(argv[1], "handshake") == 0) {
    g_port = atoi(argv[2]);
    g_tls = kTlsImplicit;
    return run_handshake(atoi(argv[3]), atof(argv[4]));
  }
  if (argc >= 8 && strcmp(argv[1], "smtp") == 0) {
    g_port = atoi(argv[2]);
    g_size = atol(argv[4]);
    g_max_msgs = atol(argv[5]);
    g_rcpt = argv[7];
    return run_smtp(atoi(argv[3]), atof(argv[6]));
  }
  if (argc >= 6 && strcmp(argv[1], "pop3") == 0) {
    g_port = atoi(argv[2]);
    g_password = argv[4];
    g_size = atol(argv[5]);
    return run_pop3(atoi(argv[3]));
  }
  if (argc >= 7 && strcmp(argv[1], "http") == 0) {
    g_port = atoi(argv[2]);
    g_auth = argv[5];
    g_paths = argv + 6;
    g_npaths = argc - 6;
    return run_http(atoi(argv[3]), atof(argv[4]));
  }
  fprintf(stderr,
          "usage: loadclient smtp PORT CONNS SIZE MAX_MSGS SECS RCPT\n"
          "       loadclient pop3 PORT SESSIONS PASSWORD SIZE\n"
          "       loadclient http PORT CONNS SECS AUTH PATH [PATH...]\n"
          "       loadclient handshake PORT CONNS SECS\n"
          "options before the mode: --tls, --starttls, --per-conn K\n");
  return 2;
}
