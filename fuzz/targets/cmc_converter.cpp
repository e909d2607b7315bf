// The SMTP-to-CMC converter: an arbitrary queue file in, the CMC message out
// through a stand-in for the library's send that checks what it is given
// (terminated texts, at most 16 recipients with only the last flagged, the
// attachment files plain, readable files of cmcqueue/); afterwards nothing
// but the queue file is left, in cmcqueue/ or beside it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "harness/workdir.h"
#include "mapi/smtp_to_cmc.h"
#include "platform/paths.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "cmc_converter: %s\n", what);
  std::abort();
}

constexpr char kName[] = "20261218120000_5_7.in";

// The trailing slash lets CheckedSend append a title directly. The path comes from the current
// folder, so EnterFreshFolder must have run first.
std::string Folder() {
  char buffer[4096];
  Check(::getcwd(buffer, sizeof buffer) != nullptr, "no current folder");
  return std::string(buffer) + "/cmcqueue/";
}

CMC_return_code CheckedSend(const std::string& queueFolder, CMC_message* m) {
  Check(m->text_note != nullptr && std::strlen(m->text_note) >= 24, "no text note with its banner");
  if (m->subject != nullptr) (void)std::strlen(m->subject);
  Check(m->recipients != nullptr, "no recipients");
  for (int i = 0;; ++i) {
    // A list of 16 must carry the flag at index 15; otherwise i reaches 16 and this aborts before
    // recipients[16] is read.
    Check(i < 16, "more than 16 recipients, or no last one flagged");
    const CMC_recipient& r = m->recipients[i];
    Check(std::strlen(r.name) <= 63 && std::strlen(r.address) <= 46, "a recipient text past its room");
    Check(r.name_type == CMC_TYPE_INDIVIDUAL && r.role == CMC_ROLE_TO, "recipient type or role");
    // Equality, not a bit test: the last entry carries this flag alone, and each earlier one must
    // have zero.
    if (r.recip_flags == CMC_RECIP_LAST_ELEMENT) break;
    Check(r.recip_flags == 0, "recipient flags");
  }
  // Attachments are optional, unlike recipients, but a non-null list needs at least one entry,
  // because entry 0 is read before any end flag is seen.
  if (m->attachments == nullptr) return CMC_SUCCESS;
  for (int i = 0;; ++i) {
    Check(i < 16, "more than 16 attachments, or no last one flagged");
    const CMC_attachment& a = m->attachments[i];
    std::string title = a.attach_title, path = a.attach_filename;
    Check(std::strcmp(a.attach_type, "? ? ? ? ? ?") == 0, "attachment type");
    Check(!title.empty() && title.find('/') == std::string::npos && title[0] != '.', "title not a plain name");
    // With the title a.txt the path must be exactly queueFolder followed by a.txt, so a file
    // stored under a different name than its title fails here.
    Check(path == queueFolder + title, "file not in the queue folder under its title");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    Check(f != nullptr, "attachment file not readable");
    char block[4096];
    while (std::fread(block, 1, sizeof block, f) > 0) {
    }
    std::fclose(f);
    if (a.attach_flags == CMC_ATT_LAST_ELEMENT) break;
    Check(a.attach_flags == 0, "attachment flags");
  }
  return CMC_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Set up on the first call only; the path stays valid because later calls keep the same current
  // folder.
  static const std::string queueFolder = [] {
    fuzzing::EnterFreshFolder();
    return Folder();
  }();
  fuzzing::ResetFolder("cmcqueue");
  fuzzing::Put(std::string("cmcqueue/") + kName, {reinterpret_cast<const char*>(data), size});

  SmtpToCmcConverter converter([](CMC_message* m) { return CheckedSend(queueFolder, m); });
  CMC_return_code result = converter.ConvertAndSend(kName);
  // An arbitrary file need not yield a recipient, so that result is accepted beside success; any
  // other code aborts.
  Check(result == CMC_SUCCESS || result == kCmcNoRecipients, "unexpected result");
  // Checked after ConvertAndSend returns, since CheckedSend still needs the attachment files
  // during the send. The exact comparison also fails if the queue file itself has gone.
  Check(platform::ListNames("cmcqueue") == std::vector<std::string>{kName}, "files left in cmcqueue/");
  Check(platform::ListNames(".") == std::vector<std::string>{"cmcqueue"}, "a file written beside cmcqueue/");
  return 0;
}
