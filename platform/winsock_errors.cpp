/*
 * Translates errno values into Windows Sockets numbers and keeps a last error for each thread. The
 * two are separate: WsaFromErrno only returns a number, and a caller that wants it remembered
 * passes it to WSASetLastError.
 */
#include "platform/winsock_errors.h"

#include <cerrno>

namespace platform {

namespace {
// One per thread, so a failure on one thread cannot overwrite the code another is about to read.
thread_local int g_last_error = 0;
}

int WsaFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;  // a closed socket handle
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, as equal case labels would not build.
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
#endif
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case EPIPE: return WSAESHUTDOWN;  // sending after our own shutdown or the peer's reset
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    // For example, errno 5 becomes 20005, above the highest WSA constant, 10093.
    default: return 20000 + err;
  }
}

int WSAGetLastError() { return g_last_error; }
void WSASetLastError(int code) { g_last_error = code; }

// One comparison covers both limits, since EMFILE and ENFILE were merged above.
bool IsDescriptorExhaustion(int wsa_code) { return wsa_code == WSAEMFILE; }

}  // namespace platform
