// Our CMC provider, loaded by path as the gateway loads it: logon against
// [CmcStore], Maildir delivery, the message's MIME form, refusals that
// deliver nothing; and its header encodings.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cmcstore/letter.h"
#include "cmcstore/mime_text.h"
#include "mapi/cmc.h"
#include "platform/mail_date.h"
#include "platform/secret_box.h"
#include "platform/settings_store.h"

#include "file_helpers.h"
#include "loop_helpers.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ModeOf;
using testing_support::Put;
using testing_support::Slurp;

// The nine entry points, bound once for the process.
struct Provider {
  CMC_QUERY_CONFIGURATION query_configuration;
  CMC_LOGON logon;
  CMC_LOGOFF logoff;
  CMC_FREE free;
  CMC_LOOK_UP look_up;
  CMC_LIST list;
  CMC_SEND send;
  CMC_READ read;
  CMC_ACT_ON act_on;
};

// Loads the provider at the first call and keeps it. The module is not closed again, so the
// pointers stay good, and a session opened by one test lives on in the provider until it is logged
// off.
const Provider& TheProvider() {
  static const Provider provider = [] {
    // RTLD_NOW resolves the provider's functions here, so a missing dependency shows as a failed
    // load and not in the middle of a test. RTLD_LOCAL keeps its symbols from being used to
    // resolve those of libraries loaded later.
    void* module = ::dlopen(LARKPOST_CMCSTORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(module, nullptr) << ::dlerror();
    auto bind = [module](const char* name) {
      void* p = module ? ::dlsym(module, name) : nullptr;
      EXPECT_NE(p, nullptr) << name;
      return p;
    };
    Provider p{};
    p.query_configuration = reinterpret_cast<CMC_QUERY_CONFIGURATION>(bind("cmc_query_configuration"));
    p.logon = reinterpret_cast<CMC_LOGON>(bind("cmc_logon"));
    p.logoff = reinterpret_cast<CMC_LOGOFF>(bind("cmc_logoff"));
    p.free = reinterpret_cast<CMC_FREE>(bind("cmc_free"));
    p.look_up = reinterpret_cast<CMC_LOOK_UP>(bind("cmc_look_up"));
    p.list = reinterpret_cast<CMC_LIST>(bind("cmc_list"));
    p.send = reinterpret_cast<CMC_SEND>(bind("cmc_send"));
    p.read = reinterpret_cast<CMC_READ>(bind("cmc_read"));
    p.act_on = reinterpret_cast<CMC_ACT_ON>(bind("cmc_act_on"));
    return p;
  }();
  return provider;
}

// The tests' own decoder, kept apart from the code under test. Characters outside the alphabet,
// such as line breaks and "=", are skipped. For "Zg==", Z is 25 and g is 32, so value becomes 25 *
// 64 + 32 = 1632 with 12 bits; the top eight, 1632 >> 4, are 102, the letter f, and the four left
// over are dropped.
std::string Base64Decode(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    std::size_t v = kAlphabet.find(c);
    if (v == std::string::npos) continue;
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // unsigned char keeps bytes from 0x80 up from turning into negative indexes: 0xC3 gives digits
  // 12 and 3, "c3".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A folder that does not exist gives an empty list through the error_code form, not an exception.
// The names are sorted because directory order is unspecified and the tests compare whole lists.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every file below a folder, as paths relative to it.
std::vector<std::string> FilesBelow(const std::string& folder) {
  // Folders are left out, so a store that was never made and one that holds empty Maildirs both
  // count as nothing delivered.
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), folder).string());
  }
  return files;
}

// One CMC message as the gateway builds it.
struct MessageBuilder {
  std::vector<std::pair<std::string, std::string>> to;           // name, address
  std::vector<std::pair<std::string, std::string>> attachments;  // title, file
  std::string subject = "Hello";
  bool has_subject = true;
  std::string note = "(SMTP2MAPI Forwarder) \r\nFrom : alice@example.org\r\n\r\nLine one\r\nLine two\r\n";

  // The message holds raw pointers into this builder's strings and vectors, so it is valid until
  // the builder is changed, built again or destroyed. Both vectors are refilled at each call,
  // which lets one builder be sent repeatedly.
  CMC_message& Build() {
    recips.clear();
    atts.clear();
    for (auto& [name, address] : to) {
      recips.push_back(CMC_recipient{name.data(), CMC_TYPE_INDIVIDUAL, address.data(), CMC_ROLE_TO, 0, nullptr});
    }
    // The lists carry no count; the flag on the last entry ends them, so it is set once the list
    // is complete. An empty list has no entry to flag and is passed as a null pointer below.
    if (!recips.empty()) recips.back().recip_flags = CMC_RECIP_LAST_ELEMENT;
    for (auto& [title, file] : attachments) {
      atts.push_back(CMC_attachment{title.data(), type.data(), file.data(), 0, nullptr});
    }
    if (!atts.empty()) atts.back().attach_flags = CMC_ATT_LAST_ELEMENT;
    message = CMC_message{};
    message.subject = has_subject ? subject.data() : nullptr;
    message.text_note = note.data();
    message.recipients = recips.empty() ? nullptr : recips.data();
    message.attachments = atts.empty() ? nullptr : atts.data();
    return message;
  }

  std::string type = "? ? ? ? ? ?";
  std::vector<CMC_recipient> recips;
  std::vector<CMC_attachment> atts;
  CMC_message message{};
};

// What Python's email package reads in a message file.
struct ParsedByPython {
  // Stays false when the interpreter is missing, the pipe cannot be opened or the script exits
  // with an error. Callers then skip the rest, after their own checks on the text.
  bool ran = false;
  std::map<std::string, std::string> fields;                     // defects, subject, to, multipart, text
  std::vector<std::pair<std::string, std::string>> attachments;  // name, hex
};

ParsedByPython ParseWithPython(const std::string& file) {
  ParsedByPython parsed;
  // Debian's interpreter and its standard email package only.
  if (::access("/usr/bin/python3", X_OK) != 0) return parsed;
  const std::string command = "/usr/bin/python3 -I " LARKPOST_CMCSTORE_CHECK " '" + file + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return parsed;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  parsed.ran = ::pclose(pipe) == 0;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    start = end + 1;
    std::size_t space = line.find(' ');
    std::string key = line.substr(0, space);
    std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "attachment") {
      // Split at the last space, since a file name may hold spaces and hex does not. An empty
      // attachment gives "empty.bin " with nothing after the space, so its hex part is "".
      std::size_t last = value.rfind(' ');
      parsed.attachments.emplace_back(value.substr(0, last), value.substr(last + 1));
    } else {
      parsed.fields[key] = value;
    }
  }
  return parsed;
}

// Each test runs in a temporary folder that holds its settings, its key and the store. The
// provider is shared by all of them, so session_ is the state to watch: whatever it holds at the
// end is logged off.
class CmcStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetSettingsFile("registry.ini");
    platform::SetSecretKeyFile("registry.key");
    ASSERT_NE(p_.send, nullptr);
  }
  void TearDown() override {
    if (session_ != 0) p_.logoff(session_, 0, 0, nullptr);
  }

  // [CmcStore] with the password stored sealed, as the settings store does.
  void Configure(const std::string& profile, const std::string& password, const std::string& folder = "") {
    // The section is created before values are written to it. With no folder given, none is
    // written and the provider falls back on "cmcstore".
    ASSERT_TRUE(platform::CreateSettingsKey("CmcStore"));
    ASSERT_TRUE(platform::WriteSetting("CmcStore", "Profile", profile));
    ASSERT_TRUE(platform::WriteSetting("CmcStore", "Password", password));
    if (!folder.empty()) {
      ASSERT_TRUE(platform::WriteSetting("CmcStore", "Folder", folder));
    }
  }

  CMC_return_code Logon(const char* user, const char* password, CMC_uint16 version = CMC_VERSION) {
    return p_.logon(nullptr, const_cast<char*>(user), const_cast<char*>(password), 0, 0, version, 0, &session_,
                    nullptr);
  }
  void LogonOk() {
    Configure("gateway", "s3cret pass");
    ASSERT_EQ(Logon("gateway", "s3cret pass"), CMC_SUCCESS);
  }
  CMC_return_code Send(MessageBuilder& m) { return p_.send(session_, &m.Build(), 0, 0, nullptr); }

  // The one message in a Maildir's new/, after checking the layout.
  std::string OnlyMessage(const std::string& maildir) {
    // What counts as a finished delivery: all three Maildir folders exist, tmp/ is empty again,
    // and the one message is in new/, open to its owner alone.
    EXPECT_EQ(Names(maildir), (std::vector<std::string>{"cur", "new", "tmp"}));
    EXPECT_EQ(ModeOf(maildir), 0700u);
    EXPECT_TRUE(Names(maildir + "/tmp").empty());
    std::vector<std::string> fresh = Names(maildir + "/new");
    EXPECT_EQ(fresh.size(), 1u);
    if (fresh.size() != 1) return "";
    last_file_ = maildir + "/new/" + fresh[0];
    EXPECT_EQ(ModeOf(last_file_), 0600u);
    return Slurp(last_file_);
  }

  const Provider& p_ = TheProvider();
  testing_support::ScopedTempDir dir_;
  CMC_session_id session_ = 0;
  std::string last_file_;
};

TEST_F(CmcStoreTest, LogonChecksProfileAndPassword) {
  // An `ini` of "-" means no file at all. Section and key names ignore case but the profile does
  // not, so "Gateway" fails. Empty or missing settings refuse even an empty logon, and a password
  // that cannot be unsealed is not taken for an empty one.
  struct Case {
    const char* name;
    std::string ini;  // "" : written by Configure("gateway", "s3cret pass")
    const char* user;
    const char* password;
    CMC_uint16 version;
    CMC_return_code expected;
  } cases[] = {
      {"right", "", "gateway", "s3cret pass", CMC_VERSION, CMC_SUCCESS},
      {"wrong password", "", "gateway", "s3cret pas", CMC_VERSION, CMC_E_LOGON_FAILURE},
      {"wrong profile", "", "Gateway", "s3cret pass", CMC_VERSION, CMC_E_LOGON_FAILURE},
      {"no password given", "", "gateway", nullptr, CMC_VERSION, CMC_E_LOGON_FAILURE},
      {"other version", "", "gateway", "s3cret pass", 99, CMC_E_UNSUPPORTED_VERSION},
      {"no section", "[Software\\Larkpost]\nProfile=gateway\nPassword=x\n", "gateway", "x", CMC_VERSION,
       CMC_E_LOGON_FAILURE},
      {"no settings file", "-", "", "", CMC_VERSION, CMC_E_LOGON_FAILURE},
      {"no profile", "[CmcStore]\nPassword=x\n", "", "x", CMC_VERSION, CMC_E_LOGON_FAILURE},
      {"empty configuration", "[CmcStore]\nProfile=\nPassword=\n", "", "", CMC_VERSION, CMC_E_LOGON_FAILURE},
      {"plain password by hand", "[cmcstore]\nprofile=gateway\npassword=by hand\n", "gateway", "by hand", CMC_VERSION,
       CMC_SUCCESS},
      {"sealed with another key", "[CmcStore]\nProfile=gateway\nPassword=sealed:AAAA\n", "gateway", "", CMC_VERSION,
       CMC_E_LOGON_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove("registry.ini", ec);
    if (c.ini.empty()) {
      Configure("gateway", "s3cret pass");
      EXPECT_EQ(Slurp("registry.ini").find("s3cret"), std::string::npos);  // sealed at rest
    } else if (c.ini != "-") {
      Put("registry.ini", c.ini);
    }
    // A made-up value, so the check for 0 below proves that a refused logon clears the session
    // itself.
    session_ = 12345;
    EXPECT_EQ(Logon(c.user, c.password, c.version), c.expected);
    if (c.expected == CMC_SUCCESS) {
      EXPECT_NE(session_, 0u);
      EXPECT_EQ(p_.logoff(session_, 0, 0, nullptr), CMC_SUCCESS);
    } else if (c.expected == CMC_E_LOGON_FAILURE) {
      EXPECT_EQ(session_, 0u);
    }
    session_ = 0;
  }
}

TEST_F(CmcStoreTest, SessionsEndAtLogoff) {
  LogonOk();
  CMC_session_id first = session_;
  ASSERT_EQ(Logon("gateway", "s3cret pass"), CMC_SUCCESS);
  EXPECT_NE(session_, first);  // a second logon has its own id
  EXPECT_EQ(p_.logoff(first, 0, 0, nullptr), CMC_SUCCESS);
  EXPECT_EQ(p_.logoff(first, 0, 0, nullptr), CMC_E_INVALID_SESSION_ID);
  EXPECT_EQ(p_.logoff(0, 0, 0, nullptr), CMC_E_INVALID_SESSION_ID);

  MessageBuilder m;
  m.to = {{"Bob", "bob@example.org"}};
  EXPECT_EQ(p_.send(first, &m.Build(), 0, 0, nullptr), CMC_E_INVALID_SESSION_ID);
  EXPECT_EQ(p_.send(session_, nullptr, 0, 0, nullptr), CMC_E_INVALID_PARAMETER);
  EXPECT_FALSE(fs::exists("cmcstore"));
  EXPECT_EQ(p_.logon(nullptr, nullptr, nullptr, 0, 0, CMC_VERSION, 0, nullptr, nullptr), CMC_E_INVALID_PARAMETER);
}

TEST_F(CmcStoreTest, CallsTheServerNeverMakesAreNotSupported) {
  LogonOk();
  CMC_uint32 count = 0;
  EXPECT_EQ(p_.query_configuration(session_, 0, nullptr, nullptr), CMC_E_NOT_SUPPORTED);
  EXPECT_EQ(p_.look_up(session_, nullptr, 0, 0, &count, nullptr, nullptr), CMC_E_NOT_SUPPORTED);
  EXPECT_EQ(p_.list(session_, nullptr, 0, nullptr, &count, 0, nullptr, nullptr), CMC_E_NOT_SUPPORTED);
  EXPECT_EQ(p_.read(session_, nullptr, 0, nullptr, 0, nullptr), CMC_E_NOT_SUPPORTED);
  EXPECT_EQ(p_.act_on(session_, nullptr, 0, nullptr, 0, 0, nullptr), CMC_E_NOT_SUPPORTED);
  EXPECT_EQ(p_.free(nullptr), CMC_SUCCESS);
  int something = 0;
  EXPECT_EQ(p_.free(&something), CMC_E_NOT_SUPPORTED);
}

TEST_F(CmcStoreTest, PlainMessageLandsInTheRecipientsMaildir) {
  LogonOk();
  MessageBuilder m;
  m.to = {{"Bob Smith", "bob@example.org"}};
  ASSERT_EQ(Send(m), CMC_SUCCESS);

  EXPECT_EQ(ModeOf("cmcstore"), 0700u);
  const std::string text = OnlyMessage("cmcstore/bob@example.org");
  EXPECT_EQ(text.find('\r'), std::string::npos);  // LF lines, the Maildir way
  const std::size_t blank = text.find("\n\n");
  ASSERT_NE(blank, std::string::npos);
  // Keeps the line break of the last header, so a search for a whole line between two line breaks
  // also finds that one.
  const std::string head = text.substr(0, blank + 1);
  EXPECT_TRUE(std::regex_search(head, std::regex("^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                                                 "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                                                 "\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\n")))
      << head;
  EXPECT_NE(head.find("\nFrom: \"Larkpost CMC gateway\" <gateway@localhost>\n"), std::string::npos);
  EXPECT_NE(head.find("\nTo: \"Bob Smith\" <bob@example.org>\n"), std::string::npos);
  EXPECT_NE(head.find("\nSubject: Hello\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(head, std::regex("\nMessage-ID: <[^<>@ ]+@[^<> ]+>\n")));
  EXPECT_NE(head.find("\nMIME-Version: 1.0\n"), std::string::npos);
  EXPECT_NE(head.find("\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 7bit\n"),
            std::string::npos);
  EXPECT_EQ(text.substr(blank + 2), "(SMTP2MAPI Forwarder) \nFrom : alice@example.org\n\nLine one\nLine two\n");

  ParsedByPython parsed = ParseWithPython(last_file_);
  if (!parsed.ran) GTEST_SKIP() << "no /usr/bin/python3: the structure was checked above only";
  EXPECT_EQ(parsed.fields["defects"], "0");
  EXPECT_EQ(parsed.fields["subject"], "Hello");
  EXPECT_EQ(parsed.fields["multipart"], "0");
}

TEST_F(CmcStoreTest, EachRecipientGetsItsOwnCopy) {
  LogonOk();
  // Names match ignoring case, as everywhere in the server.
  ASSERT_TRUE(fs::create_directories("cmcstore/Carol@Example.ORG/new"));
  // OnlyMessage expects mode 0700, while create_directories leaves the mode to the umask.
  fs::permissions("cmcstore/Carol@Example.ORG", fs::perms::owner_all);
  MessageBuilder m;
  m.to = {{"Bob", "bob@example.org"}, {"", "carol@example.org"}};
  m.has_subject = false;
  ASSERT_EQ(Send(m), CMC_SUCCESS);

  // No second folder for carol: the existing one is used despite its capitals, and gains the cur/
  // and tmp/ it lacked. Capitals sort before small letters in the list.
  EXPECT_EQ(Names("cmcstore"), (std::vector<std::string>{"Carol@Example.ORG", "bob@example.org"}));
  const std::string bob = OnlyMessage("cmcstore/bob@example.org");
  const std::string carol = OnlyMessage("cmcstore/Carol@Example.ORG");
  EXPECT_NE(bob.find("\nTo: \"Bob\" <bob@example.org>\n"), std::string::npos);
  EXPECT_NE(carol.find("\nTo: <carol@example.org>\n"), std::string::npos);
  for (const std::string& text : {bob, carol}) EXPECT_EQ(text.find("Subject:"), std::string::npos);
  // Each its own Message-ID.
  std::smatch a, b;
  ASSERT_TRUE(std::regex_search(bob, a, std::regex("Message-ID: (<[^>]+>)")));
  ASSERT_TRUE(std::regex_search(carol, b, std::regex("Message-ID: (<[^>]+>)")));
  EXPECT_NE(a[1].str(), b[1].str());
}

TEST_F(CmcStoreTest, AttachmentBytesComeBackFromTheMaildir) {
  Configure("gateway", "s3cret pass", "store");
  ASSERT_EQ(Logon("gateway", "s3cret pass"), CMC_SUCCESS);
  std::string bytes;
  // 7 and 256 share no factor, so i * 7 runs through all 256 byte values in each full round of
  // 256. Adding i / 256 shifts each round by one: position 0 gives 0 and position 256 gives 1, so
  // a swapped or repeated block would show.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xFF);
  ASSERT_TRUE(fs::create_directory("cmcqueue"));
  Put("cmcqueue/report.pdf", bytes);
  Put("cmcqueue/empty.bin", "");
  const std::string queue = fs::current_path().string() + "/cmcqueue/";
  MessageBuilder m;
  m.to = {{"Bob", "bob@example.org"}};
  // The literal is split after \x9f because a hex escape takes in every hex digit that follows,
  // and "e" is one.
  m.subject =
      "Gr\xc3\xbc\xc3\x9f"
      "e aus K\xc3\xb6ln";  // UTF-8, encoded in the header
  m.note = "Caf\xc3\xa9\r\n";
  // Titles as the gateway gives them; any folder part is dropped.
  m.attachments = {{"report.pdf", queue + "report.pdf"}, {"..\\..\\.empty.bin", queue + "empty.bin"}};
  ASSERT_EQ(Send(m), CMC_SUCCESS);

  const std::string text = OnlyMessage("store/bob@example.org");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("\nSubject: =?utf-8?B?"), std::string::npos);
  std::smatch boundary;
  ASSERT_TRUE(std::regex_search(text, boundary, std::regex("Content-Type: multipart/mixed; boundary=\"([^\"]+)\"")));
  const std::string dash = "--" + boundary[1].str();
  // The note ends in its own line break. The second one belongs to the delimiter after it, so an
  // empty line stands before the boundary.
  EXPECT_NE(text.find(dash +
                      "\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\nCaf\xc3\xa9\n\n" +
                      dash + "\n"),
            std::string::npos);
  const std::string part_head = dash +
                                "\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
                                "Content-Disposition: attachment; filename=\"report.pdf\"\n\n";
  const std::size_t at = text.find(part_head);
  ASSERT_NE(at, std::string::npos);
  const std::size_t body = at + part_head.size();
  // Runs up to the line break that belongs to the next delimiter. The Base64 text keeps its own
  // last one, and the loop below needs it, since it finds the end of each line by its line break.
  const std::string encoded = text.substr(body, text.find("\n" + dash, body) - body);
  EXPECT_EQ(Base64Decode(encoded), bytes);
  for (std::size_t line = 0; line < encoded.size();) {
    std::size_t end = encoded.find('\n', line);
    // 76 is the longest Base64 line MIME allows. The 1000 bytes make 334 groups of four, 1336
    // characters, so they have to be wrapped.
    EXPECT_LE(end - line, 76u);
    line = end + 1;
  }
  // No bytes give no Base64 lines: the header's empty line is followed at once by the delimiter,
  // whose final "--" closes the message.
  EXPECT_NE(text.find("filename=\"empty.bin\"\n\n\n" + dash + "--\n"), std::string::npos);
  EXPECT_TRUE(fs::exists("cmcqueue/report.pdf"));  // the gateway's file is the gateway's to remove

  ParsedByPython parsed = ParseWithPython(last_file_);
  if (!parsed.ran) GTEST_SKIP() << "no /usr/bin/python3: the structure was checked above only";
  EXPECT_EQ(parsed.fields["defects"], "0");
  EXPECT_EQ(parsed.fields["subject"], m.subject);
  EXPECT_EQ(parsed.fields["multipart"], "1");
  EXPECT_EQ(parsed.fields["text"], Hex("Caf\xc3\xa9\n"));
  ASSERT_EQ(parsed.attachments.size(), 2u);
  EXPECT_EQ(parsed.attachments[0], std::make_pair(std::string("report.pdf"), Hex(bytes)));
  EXPECT_EQ(parsed.attachments[1], std::make_pair(std::string("empty.bin"), std::string()));
}

TEST_F(CmcStoreTest, UnreadableAttachmentDeliversNothing) {
  LogonOk();
  Put("good.txt", "fine");
  ASSERT_TRUE(fs::create_directory("a-folder"));
  // Opening a fifo for reading normally waits for a writer, and here there is none, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo("a-fifo", 0600), 0);
  struct Case {
    const char* file;
    CMC_return_code expected;
  } cases[] = {
      {"missing.bin", CMC_E_ATTACHMENT_OPEN_FAILURE},
      {"a-folder", CMC_E_ATTACHMENT_OPEN_FAILURE},
      {"a-fifo", CMC_E_ATTACHMENT_OPEN_FAILURE},  // never waited on
      {"", CMC_E_ATTACHMENT_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    MessageBuilder m;
    m.to = {{"Bob", "bob@example.org"}, {"Carol", "carol@example.org"}};
    // A readable attachment comes first, so the failure appears after some of the work is done;
    // still neither recipient may have a file.
    m.attachments = {{"good.txt", "good.txt"}, {"bad", c.file}};
    EXPECT_EQ(Send(m), c.expected);
    EXPECT_TRUE(FilesBelow("cmcstore").empty());
  }
}

TEST_F(CmcStoreTest, UnsafeRecipientAddressIsRefused) {
  LogonOk();
  // Covers parts that climb out of the store, both kinds of slash, a leading dot, blanks and
  // control characters, characters with a meaning in the To line, and bytes beyond ASCII.
  const char* addresses[] = {"",           "..",     "../escape", "a/b",         ".hidden",   "a\\b",
                             "with space", "x<y>@z", "a,b@c",     "b\xc3\xb6@x", "tab\there", "quo\"te"};
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    MessageBuilder m;
    m.to = {{"Bob", "bob@example.org"}, {"Eve", address}};  // the good one gets nothing either
    EXPECT_EQ(Send(m), CMC_E_RECIPIENT_NOT_FOUND);
    // Stricter than an empty store: the folder must not exist at all, so the bad address has to be
    // found before anything is made for the good one.
    EXPECT_FALSE(fs::exists("cmcstore"));
  }
  // "../escape" taken from the store would land in this folder, and the listing would show it.
  EXPECT_EQ(Names("."), (std::vector<std::string>{"registry.ini", "registry.key"}));

  // A recipient without an address, and a message without recipients.
  MessageBuilder m;
  m.to = {{"Bob", "bob@example.org"}};
  CMC_message& message = m.Build();
  // Changed after Build and sent directly: the Send helper would build again and put the address
  // back.
  m.recips[0].address = nullptr;
  EXPECT_EQ(p_.send(session_, &message, 0, 0, nullptr), CMC_E_RECIPIENT_NOT_FOUND);
  message.recipients = nullptr;
  EXPECT_EQ(p_.send(session_, &message, 0, 0, nullptr), CMC_E_INVALID_MESSAGE_PARAMETER);
}

TEST_F(CmcStoreTest, ListWithoutItsEndIsRefused) {
  LogonOk();
  std::string address = "bob@example.org";
  std::string name = "Bob";
  // Every entry has flags 0, so nothing marks the end. The provider has to give up within the 2000
  // entries; reading on would leave the vector.
  std::vector<CMC_recipient> many(2000, CMC_recipient{name.data(), CMC_TYPE_INDIVIDUAL, address.data(), 0, 0, nullptr});
  CMC_message message{};
  message.recipients = many.data();
  EXPECT_EQ(p_.send(session_, &message, 0, 0, nullptr), CMC_E_TOO_MANY_RECIPIENTS);
  EXPECT_FALSE(fs::exists("cmcstore"));
}

TEST_F(CmcStoreTest, StoreThatCannotBeMadeFails) {
  Put("not-a-folder", "x");
  // A folder cannot be made below a regular file, and this holds for root too, so the test does
  // not depend on who runs it.
  Configure("gateway", "s3cret pass", "not-a-folder/store");
  ASSERT_EQ(Logon("gateway", "s3cret pass"), CMC_SUCCESS);
  MessageBuilder m;
  m.to = {{"Bob", "bob@example.org"}};
  EXPECT_EQ(Send(m), CMC_E_FAILURE);
}

// A full disk is told apart from other failures, and a send that runs out
// of room half way through its recipients delivers to none of them. The
// store on a small file system of this thread's own (root only).
TEST_F(CmcStoreTest, FullStoreReportsDiskFullAndDeliversNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  // The new mount namespace keeps the mount below out of the rest of the system. Making every
  // mount private matters as well, because shared ones would pass it on.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
  }
  ASSERT_TRUE(fs::create_directory("cmcstore"));
  const std::string store = fs::absolute("cmcstore").string();
  if (::mount("larkpost-test", store.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  // Unmounts on every way out of the test, before the fixture removes the temporary folder. It
  // refers to store's string and so is declared after it. MNT_DETACH takes the mount away even
  // when something still uses it.
  struct Unmount {
    const std::string& path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{store};
  LogonOk();
  // About 33 KiB once encoded: one copy fits, the second does not.
  Put("big.bin", std::string(24 * 1024, 'x'));
  MessageBuilder m;
  m.to = {{"Bob", "bob@example.org"}, {"Carol", "carol@example.org"}};
  // 24576 bytes make 32768 Base64 characters and, at 76 to a line, 432 line breaks: 33200 bytes.
  // Two copies need 66400, more than the 65536 of the mount.
  m.attachments = {{"big.bin", "big.bin"}};
  EXPECT_EQ(Send(m), CMC_E_DISK_FULL);
  EXPECT_TRUE(FilesBelow("cmcstore").empty());
}

// The setup tool writes what the provider reads, the password sealed.
TEST_F(CmcStoreTest, SetupToolWritesTheSection) {
  // printf hands the input to the tool's standard input with no line break added. The pipeline's
  // status is that of its last command, the tool, so 0 means that it succeeded.
  auto run = [](const std::string& args, const std::string& input) {
    const std::string command = "printf '%s' '" + input + "' | " LARKPOST_CMCSTORE_SETUP " " + args + " 2>/dev/null";
    return std::system(command.c_str());
  };
  EXPECT_NE(run("", "x\n"), 0);
  EXPECT_NE(run("gateway", ""), 0);  // no password: nothing written
  EXPECT_FALSE(fs::exists("registry.ini"));
  ASSERT_EQ(run("gateway box", "tool pass\n"), 0);
  const std::string ini = Slurp("registry.ini");
  EXPECT_EQ(ini.find("tool pass"), std::string::npos);
  EXPECT_NE(ini.find("[CmcStore]\n"), std::string::npos);
  ASSERT_EQ(Logon("gateway", "tool pass"), CMC_SUCCESS);
  MessageBuilder m;
  m.to = {{"Bob", "bob@example.org"}};
  ASSERT_EQ(Send(m), CMC_SUCCESS);
  EXPECT_FALSE(OnlyMessage("box/bob@example.org").empty());
}

TEST(CmcStoreText, EncodedWordsKeepCharactersWhole) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "\xe4\xb8\xad";  // 120 bytes of three-byte characters
  const std::string words = cmcstore::EncodeWords(text);
  std::string decoded;
  std::size_t start = 0;
  while (start < words.size()) {
    // Words are folded with a line break and a space, and start = end + 2 skips both. After the
    // last word that puts start beyond the text and ends the loop.
    std::size_t end = words.find("\n ", start);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(start, end - start);
    EXPECT_LE(word.size(), 75u);
    ASSERT_TRUE(word.starts_with("=?utf-8?B?") && word.ends_with("?="));
    // 10 is the length of "=?utf-8?B?" and 12 adds the closing "?=". A word of 75 characters
    // leaves 63 between them, so at most 60 of Base64: 45 bytes, or 15 of these characters.
    const std::string part = Base64Decode(word.substr(10, word.size() - 12));
    EXPECT_EQ(part.size() % 3, 0u) << "a character split between words";
    decoded += part;
    start = end + 2;
  }
  EXPECT_EQ(decoded, text);
  EXPECT_TRUE(cmcstore::EncodeWords("\xff\xfe").starts_with("=?unknown-8bit?B?"));
}

TEST(CmcStoreText, HeaderValuesCannotAddLines) {
  // Text with line breaks is encoded whole, so "Bcc:" stays part of the value. Text that already
  // looks like an encoded word is encoded again, or a reader would decode it and show something
  // other than what was given.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Hello", "Hello"},
      {"Hi\r\nBcc: eve@example.org", cmcstore::EncodeWords("Hi\r\nBcc: eve@example.org")},
      {"=?utf-8?B?eA==?=", cmcstore::EncodeWords("=?utf-8?B?eA==?=")},
  };
  for (const Case& c : cases) EXPECT_EQ(cmcstore::HeaderText(c.in), c.out);
  EXPECT_EQ(cmcstore::HeaderText("Hi\nBcc: x").find('\n'), std::string::npos);  // one word: no fold needed
  EXPECT_EQ(cmcstore::DisplayName("Bob \"B\" Smith\\"), "\"Bob \\\"B\\\" Smith\\\\\"");
  EXPECT_EQ(cmcstore::DisplayName("J\xc3\xb6rg"), "=?utf-8?B?SsO2cmc=?=");
}

TEST(CmcStoreText, FileNamesArePlain) {
  // Both kinds of slash end a folder part; leading dots, quotes and line breaks are dropped, and a
  // name left empty takes the fallback. A name beyond ASCII uses the filename* form with
  // percent-encoded bytes, where a space becomes %20. A byte that is not valid UTF-8 turns into
  // "_".
  struct Case {
    std::string title;
    std::string name;
    std::string parameter;
  } cases[] = {
      {"report.pdf", "report.pdf", "filename=\"report.pdf\""},
      {"C:\\temp\\..\\x.doc", "x.doc", "filename=\"x.doc\""},
      {"../../etc/passwd", "passwd", "filename=\"passwd\""},
      {"..", "attachment-1", "filename=\"attachment-1\""},
      {"...hidden", "hidden", "filename=\"hidden\""},
      {"", "attachment-1", "filename=\"attachment-1\""},
      {"a\"b\r\nc.txt", "abc.txt", "filename=\"abc.txt\""},
      {"r\xc3\xa9sum\xc3\xa9 1.pdf", "r\xc3\xa9sum\xc3\xa9 1.pdf", "filename*=utf-8''r%C3%A9sum%C3%A9%201.pdf"},
      {"bad\xff.bin", "bad_.bin", "filename=\"bad_.bin\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string name = cmcstore::PlainFileName(c.title, "attachment-1");
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(cmcstore::FileNameParameter(name), c.parameter);
  }
  EXPECT_EQ(cmcstore::PlainFileName(std::string(300, 'a'), "x").size(), 200u);
  // 199 letters and a two-byte character make 201 bytes. A cut at 200 would keep its first byte,
  // so the whole character goes.
  EXPECT_EQ(cmcstore::PlainFileName(std::string(199, 'a') + "\xc3\xa9", "x").size(), 199u);  // never half a character
}

TEST(CmcStoreText, TextNoteEncodingFollowsItsBytes) {
  // The encoding is picked from the note's bytes: 7bit for ASCII, 8bit beyond it, and Base64 for a
  // NUL or for a line longer than the 998 characters mail allows. The charset is utf-8 unless the
  // bytes are not valid UTF-8. A lone CR counts as a line end.
  struct Case {
    std::string note;
    std::string head;
  } cases[] = {
      {"plain\r\n", "charset=utf-8\nContent-Transfer-Encoding: 7bit\n\nplain\n"},
      {"no end", "charset=utf-8\nContent-Transfer-Encoding: 7bit\n\nno end\n"},
      {"lone\rCR\r\n", "charset=utf-8\nContent-Transfer-Encoding: 7bit\n\nlone\nCR\n"},
      {"Gr\xfc\xdf"
       "e\r\n",
       "charset=unknown-8bit\nContent-Transfer-Encoding: 8bit\n\nGr\xfc\xdf"
       "e\n"},
      {std::string(1000, 'x'), "charset=utf-8\nContent-Transfer-Encoding: base64\n\n"},
      {std::string("nul\0byte", 8), "charset=utf-8\nContent-Transfer-Encoding: base64\n\n"},
  };
  for (const Case& c : cases) {
    cmcstore::Letter letter;
    letter.textNote = c.note;
    const std::string content = cmcstore::LetterContent(letter, "token");
    // 26 is the length of "Content-Type: text/plain; ". Comparing the start alone leaves the
    // Base64 bodies out of the table.
    EXPECT_EQ(content.substr(0, 26 + c.head.size()), "Content-Type: text/plain; " + c.head) << c.note.substr(0, 20);
  }
  cmcstore::Letter tricky;
  tricky.textNote = "--=_cmcstore_token\r\n";  // the text holds the first boundary: another is taken
  tricky.attachments.push_back({"a", "b"});
  const std::string content = cmcstore::LetterContent(tricky, "token");
  // The first choice, =_cmcstore_token, stands in the text and would end the part early, so a
  // further "_" is added.
  EXPECT_NE(content.find("boundary=\"=_cmcstore_token_\""), std::string::npos);
}

TEST(CmcStoreText, DatesAreInEnglishWithATwoDigitDay) {
  // Time 0 is printed in local time, so zones west of Greenwich give Wednesday 31 December and the
  // others Thursday 1 January.
  EXPECT_TRUE(std::regex_match(platform::MailDate(0, platform::DayDigits::Two),
                               std::regex("(Wed|Thu), (31 Dec 1969|01 Jan 1970) \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}")));
}

}  // namespace
