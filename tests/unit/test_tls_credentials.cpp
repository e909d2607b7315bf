// TLS credentials: a pair made here loads; what cannot serve (a key of
// another certificate, a missing file, an expired certificate) is refused
// with a reason, never loaded half.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/tls_credentials.h"
#include "file_helpers.h"
#include "loop_helpers.h"

using namespace testing_support;

TEST(TlsCredentials, AMadePairLoadsAndItsKeyIsPrivate) {
  ScopedTempDir dir;
  std::string error;
  ASSERT_TRUE(platform::MakeSelfSignedCertificate("mail.example.test", "cert.pem", "key.pem", error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat("key.pem", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::unique_ptr<platform::TlsCredentials> tls = platform::TlsCredentials::Load("cert.pem", "key.pem", error);
  ASSERT_NE(tls, nullptr) << error;
  EXPECT_NE(tls->Description().find("CN = mail.example.test"), std::string::npos) << tls->Description();
  EXPECT_NE(tls->Description().find("valid until"), std::string::npos) << tls->Description();
}

TEST(TlsCredentials, WhatCannotServeIsRefusedWithItsReason) {
  ScopedTempDir dir;
  std::string error;
  ASSERT_TRUE(platform::MakeSelfSignedCertificate("one.test", "one.pem", "one.key", error)) << error;
  ASSERT_TRUE(platform::MakeSelfSignedCertificate("two.test", "two.pem", "two.key", error)) << error;
  // A certificate whose validity ended a day before it began, made by the
  // openssl tool.
  bool expired = std::system(
                     "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=old "
                     "-keyout old.key -out old.csr >/dev/null 2>&1 && "
                     "openssl x509 -req -in old.csr -signkey old.key -days -1 -out old.pem >/dev/null 2>&1") == 0;
  Put("garbage.pem", "not a certificate\n");
  struct Case {
    const char* label;
    const char *cert, *key;
    const char* reason;
  } cases[] = {
      {"the key of another certificate", "one.pem", "two.key", "does not belong"},
      {"no certificate file", "missing.pem", "one.key", "cannot read the certificate"},
      {"no key file", "one.pem", "missing.key", "cannot read the key"},
      {"not PEM at all", "garbage.pem", "one.key", "cannot read the certificate"},
      {"an expired certificate", "old.pem", "old.key", "has expired"},
  };
  for (const Case& c : cases) {
    if (std::string(c.cert) == "old.pem" && !expired) continue;  // no openssl tool here
    error.clear();
    EXPECT_EQ(platform::TlsCredentials::Load(c.cert, c.key, error), nullptr) << c.label;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.label << ": " << error;
  }
}
