/*
 * Checks the translation of errno values into Winsock error numbers, including the range kept for
 * values that have no counterpart.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/winsock_errors.h"

// The mapping cannot be reversed: ENOTSOCK and EBADF both give 10038, EMFILE and ENFILE both
// 10024.
TEST(WinsockErrors, MapsTheCodesTheSendPathsTellApart) {
  struct Case {
    int err, code;
  } cases[] = {
      {EAGAIN, 10035},   {EWOULDBLOCK, 10035}, {ECONNRESET, 10054},   {EPIPE, 10058},
      {ENOTCONN, 10057}, {ENOTSOCK, 10038},    {EBADF, 10038},        {EMFILE, 10024},
      {ENFILE, 10024},   {EADDRINUSE, 10048},  {ECONNABORTED, 10053}, {ENOBUFS, 10055},
      {EINVAL, 10022},   {EACCES, 10013},      {ENETDOWN, 10050},     {EMSGSIZE, 10040},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::WsaFromErrno(c.err), c.code) << c.err;
  // An errno without a counterpart never reads as one of the codes above.
  EXPECT_GE(platform::WsaFromErrno(EXFULL), 20000);
}
