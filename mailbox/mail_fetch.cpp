#include "mailbox/mail_fetch.h"

#include <atomic>

namespace {
std::atomic<int> g_mail_fetch_count{0};
}

void ResetMailFetchCount() { g_mail_fetch_count = 0; }
