// The checks of `larkpost --check`, a function each, run from one table.
#include "app/folder_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>

#include "app/start_settings.h"
#include "core/settings.h"
#include "core/spool.h"
#include "mapi/mapi_forward_table.h"
#include "platform/async_socket.h"
#include "platform/paths.h"
#include "platform/secret_box.h"
#include "platform/settings_store.h"
#include "platform/text_file.h"
#include "platform/winsock_errors.h"
#include "reception/accounts.h"
#include "relay/dkim_signature.h"

namespace {

// A first start (no settings section yet) writes these before it opens
// anything, so they are what it would listen on.
std::string StartSetting(const std::string& name) {
  static const std::map<std::string, std::string> kFirstStart = {
      {"DaytimeEnabled", "TRUE"}, {"DayTimePort", "13"}, {"Pop3Port", "110"}, {"SmtpPort", "25"}};
  if (!platform::SettingsKeyExists(kSettingsKey)) {
    auto it = kFirstStart.find(name);
    return it == kFirstStart.end() ? "" : it->second;
  }
  return ReadServerSetting(name);
}

bool FirstStart() { return !platform::SettingsKeyExists(kSettingsKey); }

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A file that exists and cannot be opened for reading is a problem; one
// that is missing is the caller's to judge. True when it can be read.
bool Readable(FolderCheck& check, const std::string& file) {
  platform::TextFile text;
  if (text.Open(file, platform::FileMode::Read)) return true;
  if (platform::FileExists(file)) check.Problem(file + ": cannot be read");
  return false;
}

LineProblemFn LineProblems(FolderCheck& check, const std::string& file) {
  return [&check, file](int number, const std::string& why) {
    check.Problem(file + " line " + std::to_string(number) + ": " + why);
  };
}

void CheckSettingsFile(FolderCheck& check) {
  const std::string file = platform::SettingsFile();
  platform::SettingsLineProblems problems;
  if (!platform::FindSettingsLineProblems(problems)) {
    check.Problem(file + ": cannot be read");
    return;
  }
  for (const auto& [number, why] : problems) check.Problem(file + " line " + std::to_string(number) + ": " + why);
  check.Ok(FirstStart() ? file + ": no [Software\\Larkpost] yet, a first start writes the defaults" : file);
}

void CheckUserFile(FolderCheck& check) {
  UserTable users;
  if (ReadUserFile(users, {}, LineProblems(check, kUserFileName))) {
    return check.Ok("popusers.ini: " + std::to_string(users.size()) + " accounts");
  }
  if (platform::FileExists(kUserFileName)) return check.Problem("popusers.ini: cannot be read");
  if (FirstStart()) return check.Ok("popusers.ini: a first start makes it");
  check.Problem("popusers.ini: missing, so no account can log in");
}

void CheckDomainFile(FolderCheck& check) {
  DomainTable domains;
  if (!ReadDomainFile(domains, LineProblems(check, "domain.ini"))) {
    // The start creates a missing one with the default host.
    if (!platform::FileExists("domain.ini")) return check.Ok("domain.ini: the start makes it");
    return check.Problem("domain.ini: cannot be read");
  }
  bool served = false;
  for (const std::string& host : domains) served = served || host.find_first_not_of(" \t\r") != std::string::npos;
  if (!served) return check.Problem("domain.ini: names no served host, so all mail is for other hosts");
  check.Ok("domain.ini: " + std::to_string(domains.size()) + " served hosts");
}

void CheckAliasFile(FolderCheck& check) {
  std::vector<AliasEntry> aliases;
  if (ReadAliasFile(aliases, {}, LineProblems(check, "forward.ctl"))) {
    check.Ok("forward.ctl: " + std::to_string(aliases.size()) + " aliases");
  } else {
    Readable(check, "forward.ctl");
  }
}

void CheckForwardTable(FolderCheck& check) {
  if (!ServerFlag("MapiEnabled", FlagCompare::IgnoreCase) || !Readable(check, kMapiForwardFile)) return;
  MapiForwardTable table;
  LoadMapiForwardTable(
      table, [&check](const std::string& text) { check.Problem(std::string(kMapiForwardFile) + ": " + text); });
  check.Ok(std::string(kMapiForwardFile) + ": " + std::to_string(table.size()) + " entries");
}

// Texts the services read when they are on; missing ones are the services'
// own affair (they have defaults), unreadable ones are not.
void CheckTemplates(FolderCheck& check) {
  if (ServerFlag("TelnetEnabled", FlagCompare::Exact)) {
    Readable(check, "telnet/help.txt");
    Readable(check, "telnet/motd.txt");
  }
  if (ServerFlag("WebMailEnabled", FlagCompare::Exact)) Readable(check, "webmail/intro.htm");
  if (ServerFlag("LogFile", FlagCompare::Exact) && platform::FileExists("larkpost.log") &&
      ::access(platform::ResolvePath("larkpost.log").c_str(), W_OK) != 0) {
    check.Problem("larkpost.log: LogFile is on but the log cannot be written");
  }
}

// Every port the start would open, bound and closed again as a listener
// binds it.
void CheckPorts(FolderCheck& check) {
  std::vector<const ListenerPort*> ports;
  for (const ListenerPort& l : kListenerPorts) {
    // Daytime is on after a first start; the others' switches are absent then.
    const bool opened = l.kind == ConnectionKind::Daytime ? IsFlagOn(StartSetting("DaytimeEnabled"), FlagCompare::Exact)
                                                          : ListenerEnabled(l.kind);
    if (opened) ports.push_back(&l);
  }
  const bool tls = !ReadServerSetting("TlsCertFile").empty() || !ReadServerSetting("TlsKeyFile").empty();
  for (const ListenerPort& l : kTlsListenerPorts) {
    if (tls && ListenerEnabled(l.kind)) ports.push_back(&l);
  }
  std::map<int, std::string> taken;
  const bool dualStack = ListenDualStack();
  for (const ListenerPort* l : ports) {
    const int port = SettingNumber(StartSetting(l->setting));
    // 0 lets the system choose: always free. Absent TLS ports are not opened.
    if (port == 0) continue;
    const std::string name = std::string(l->setting) + " " + std::to_string(port);
    if (auto it = taken.find(port); it != taken.end()) {
      check.Problem(name + ": also " + it->second + ", only the first listener gets it");
      continue;
    }
    taken[port] = l->setting;
    switch (platform::ProbeListenPort(static_cast<unsigned>(port), dualStack)) {
      case 0: check.Ok(name + ": free"); break;
      case platform::WSAEADDRINUSE: check.Problem(name + ": in use by another program"); break;
      case platform::WSAEACCES:
        check.Problem(name + (port < 1024 ? ": below 1024, and this user may not bind it (CAP_NET_BIND_SERVICE)"
                                          : ": may not be bound"));
        break;
      default: check.Problem(name + ": cannot be bound"); break;
    }
  }
}

void CheckTls(FolderCheck& check) {
  std::string error;
  std::unique_ptr<platform::TlsCredentials> loaded = LoadConfiguredTls(error);
  if (loaded != nullptr) return check.Ok("TLS: " + loaded->Description());
  if (error.empty()) return check.Ok("TLS: off (no TlsCertFile, TlsKeyFile)");
  check.Problem("TLS: " + error + " (the start leaves TLS off)");
}

// Signs a small message with the key as the relay would; a key that cannot
// sign sends all mail unsigned.
void CheckDkim(FolderCheck& check) {
  const std::string selector = ReadServerSetting("DkimSelector"), file = ReadServerSetting("DkimKeyFile");
  if (selector.empty() && file.empty()) return;
  if (selector.empty() || file.empty()) {
    return check.Problem("DKIM: DkimSelector and DkimKeyFile must both be set, else mail leaves unsigned");
  }
  DkimKey key{"example.org", selector, ""};
  if (!platform::ReadWholeFile(file, key.pem)) return check.Problem("DKIM: cannot read the key file " + file);
  DkimSigning signing(key);
  signing.Add("From: check@example.org\r\nSubject: check\r\n\r\ncheck\r\n");
  std::string why;
  if (signing.Finish(why).empty()) return check.Problem("DKIM: the key " + file + " cannot sign: " + why);
  check.Ok("DKIM: " + file + " signs");
}

// Files whose reader learns a password, a key or a sealed secret.
void CheckSecretModes(FolderCheck& check) {
  std::vector<std::string> secrets = {platform::SettingsFile(), "registry.key", "webmail.key", kUserFileName};
  for (const char* setting : {"TlsKeyFile", "DkimKeyFile"}) {
    const std::string path = ReadServerSetting(setting);
    if (!path.empty()) secrets.push_back(path);
  }
  for (const std::string& file : secrets) {
    struct stat st;
    if (::stat(platform::ResolvePath(file).c_str(), &st) != 0) continue;
    if ((st.st_mode & 077) != 0) {
      check.Problem(file + ": mode " + OctalMode(st.st_mode) + ", open to group or others (chmod 600 " + file + ")");
    } else {
      check.Ok(file + ": mode " + OctalMode(st.st_mode));
    }
  }
}

bool Writable(const std::string& folder) {
  return ::faccessat(AT_FDCWD, platform::ResolvePath(folder).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// The server writes its settings and accounts beside themselves (a
// temporary file and a rename), the spool and every mailbox.
void CheckWritableFolders(FolderCheck& check) {
  std::vector<std::string> folders = {".", kSpoolFolder, std::string(kSpoolFolder) + "/unknown", "cmcqueue"};
  for (const std::string& folder : platform::ListFolders(kSpoolFolder)) {
    if (folder != "unknown") folders.push_back(std::string(kSpoolFolder) + "/" + folder);
  }
  for (const std::string& folder : folders) {
    if (!platform::FileExists(folder)) continue;  // the start makes it, in a folder checked before
    const std::string shown = folder == "." ? "the server folder" : folder + "/";
    if (Writable(folder)) {
      check.Ok(shown + ": writable");
    } else {
      check.Problem(shown + ": cannot be written by this user");
    }
  }
}

using CheckFn = void (*)(FolderCheck&);
constexpr CheckFn kChecks[] = {
    CheckSettingsFile, CheckUserFile, CheckDomainFile, CheckAliasFile,   CheckForwardTable,    CheckTemplates,
    CheckPorts,        CheckTls,      CheckDkim,       CheckSecretModes, CheckWritableFolders,
};

}  // namespace

bool FolderCheck::Clean() const {
  for (const FolderFinding& finding : findings_) {
    if (finding.problem) return false;
  }
  return true;
}

FolderCheck CheckServerFolder() {
  FolderCheck check;
  for (CheckFn run : kChecks) run(check);
  return check;
}

int RunFolderCheck(bool verbose) {
  const FolderCheck check = CheckServerFolder();
  for (const FolderFinding& finding : check.Findings()) {
    if (finding.problem) {
      std::printf("%s\n", finding.text.c_str());
    } else if (verbose) {
      std::printf("ok: %s\n", finding.text.c_str());
    }
  }
  return check.Clean() ? 0 : 1;
}
