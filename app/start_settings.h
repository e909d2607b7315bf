// What the start reads from the settings to open its listeners and load its
// TLS pair, shared by the start itself and the folder check, so both judge
// the same ports and the same files.
#pragma once

#include <memory>
#include <string>

#include "core/server_context.h"
#include "platform/tls_credentials.h"

struct ListenerPort {
  ConnectionKind kind;
  const char* setting;
  bool implicitTls = true;
};

// The ports of implicit TLS, opened only while credentials are loaded; the
// console's and WebMail's only when their service is enabled. Submission
// too, on both its ports: without TLS no login could ever be taken there.
// 465 is submission, not relay (RFC 8314 section 3.3).
inline constexpr ListenerPort kTlsListenerPorts[] = {
    {ConnectionKind::Pop3, "Pop3sPort"},
    {ConnectionKind::Submission, "SmtpsPort"},
    {ConnectionKind::Submission, "SubmissionPort", false},
    {ConnectionKind::Telnet, "TelnetTlsPort"},
    {ConnectionKind::WebMail, "WebMailTlsPort"},
};
inline constexpr ListenerPort kListenerPorts[] = {
    {ConnectionKind::Pop3, "Pop3Port"},       {ConnectionKind::Smtp, "SmtpPort"},
    {ConnectionKind::Daytime, "DayTimePort"}, {ConnectionKind::Telnet, "TelnetPort"},
    {ConnectionKind::WebMail, "WebMailPort"},
};

// Whether the start opens the kind's listener at all: POP3, SMTP and
// submission always, the others when their switch is on.
bool ListenerEnabled(ConnectionKind kind);
// ListenIpv6: absent means dual stack.
bool ListenDualStack();

// The pair TlsCertFile and TlsKeyFile name, loaded and checked. Null with
// `error` when they do not load; null with `error` empty when neither is
// set (TLS is off).
std::unique_ptr<platform::TlsCredentials> LoadConfiguredTls(std::string& error);
