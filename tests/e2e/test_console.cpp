// The Telnet console over a raw socket, byte for byte: the login, echo and
// Backspace, the rights "T" and "O", the account and settings dialogues,
// the listings, the log display and stopping the server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mail_fixture.h"

using namespace e2e;

namespace {

// IAC WILL ECHO (255 251 1) and IAC WILL SUPPRESS-GO-AHEAD (255 251 3). The server offers to do
// the echo, so the tests read back what they type, apart from passwords.
const std::string kOffer = "\xff\xfb\x01\xff\xfb\x03";
const std::string kGreeting = kOffer + "Larkpost [1.0.0.1] Telnet Server ready.\r\nlogin:";
// The file holds plain LF line ends, as SetUp writes it, and the console sends each as LF CR. The
// help file is written with CR LF and also comes out as LF CR.
const std::string kMotd = "Hello admins\n\rSecond line\n\r";
// The prompt brings its own line break. A reply expected as "text" + kPrompt and one written out
// as "text\r\n> " are therefore the same bytes.
const std::string kPrompt = "\r\n> ";
const std::string kDenied = "\r\nAccess denied\r\n> ";

// The helpers work as a chain: Open reads the greeting, Login goes on to the first prompt, and
// Command and Ask each send one line and read its answer. Each step has to consume its reply in
// full, because the next comparison starts at the first byte left over.
class Console : public MailServerTest {
 protected:
  void SetUp() override {
    server.SeedSettings({"TelnetEnabled=TRUE", "TelnetPort=" + std::to_string(server.telnetPort)});
    server.WriteFile("domain.ini", "example.org\r\n");
    // One account for each level of rights: admin holds T and O, viewer only T, and bob neither.
    // The tests for refused logins and denied commands depend on this split.
    server.WriteFile("popusers.ini",
                     AccountLine("admin", HashOf("Adm1n"), "TO") + AccountLine("viewer", HashOf("V1ew"), "T") +
                         AccountLine("bob", HashOf("B0b")),
                     0600);
    ::mkdir(server.Path("telnet").c_str(), 0755);
    server.WriteFile("telnet/motd.txt", "Hello admins\nSecond line\n");
    server.WriteFile("telnet/help.txt", "help text\r\n");
    ASSERT_TRUE(server.Start());
  }

  // `from` is the client's own loopback address, which lets a test tell its connections apart in
  // log lines and status rows. The checks are EXPECT because a gtest ASSERT returns without a
  // value and does not compile in a function that returns one.
  Client Open(const std::string& from = "127.0.0.1") {
    Client c;
    EXPECT_TRUE(c.Connect(server.telnetPort, from));
    EXPECT_EQ(c.ReadUntil("login:"), kGreeting);
    return c;
  }
  // A whole session up to the first prompt.
  Client Login(const std::string& name, const std::string& password) {
    Client c = Open();
    c.Send(name + "\r\n");
    EXPECT_EQ(c.ReadUntil("password:"), name + "\r\npassword:");
    c.Send(password + "\r\n");
    // The reply opens with the line break of Enter alone. An echoed password would stand in front
    // of it and break the comparison.
    EXPECT_EQ(c.ReadUntil(kPrompt), "\r\n" + kMotd + kPrompt) << "no echo of the password";
    return c;
  }
  // A line and everything up to the next prompt; the echo comes first.
  static std::string Command(Client& c, const std::string& line) {
    c.Send(line + "\r\n");
    // Reading stops at the first prompt. If a command sends two, the second has to be read
    // separately, or it will be taken for the answer to the next command.
    return c.ReadUntil(kPrompt);
  }
  // A line, and what comes back up to `tail` (a question ends without prompt).
  static std::string Ask(Client& c, const std::string& line, const std::string& tail) {
    c.Send(line + "\r\n");
    return c.ReadUntil(tail);
  }
  // Reads the file on disk, so a comparison shows what the console really wrote and not what the
  // server holds in memory.
  std::string Users() const { return server.ReadFile("popusers.ini"); }
};

TEST_F(Console, TypingKeyByKeyEchoesAndBackspaceErases) {
  Client c = Login("admin", "Adm1n");
  // One byte is read back after each key, which shows that the echo does not wait for Enter.
  for (char key : std::string("helx")) {
    c.Send(std::string(1, key));
    EXPECT_EQ(c.Read(1), std::string(1, key));
  }
  // The erase sequence is cursor back, a space over the character, cursor back again. The line
  // goes from "helx" to "hel", then to "he" with the second key, and "lp" completes it to "help".
  c.Send("\b");
  EXPECT_EQ(c.Read(3), "\b \b");
  c.Send("\x7f");  // what a Linux terminal sends for the same key
  EXPECT_EQ(c.Read(3), "\b \b");
  c.Send("lp");
  EXPECT_EQ(c.Read(2), "lp");
  c.Send("\r\n");
  EXPECT_EQ(c.ReadUntil(kPrompt), "\r\nhelp text\n\r" + kPrompt);
  // Backspace on an empty line sends nothing; Enter as CR NUL ends a line.
  c.Send("\b");
  // If the Backspace before this had sent anything, it would stand in front of the echoed
  // "VeRsIoN" in the next read. The mixed case also shows that command names match in any case.
  c.Send("VeRsIoN\r");
  c.Send(std::string(1, '\0'));
  EXPECT_EQ(c.ReadUntil(kPrompt), "VeRsIoN\r\nLarkpost version: 1.0.0.1\r\n" + kPrompt);
  // A trailing space is not trimmed, so "help " is a different, unknown command. The exact echo
  // also shows that the NUL sent after CR did not end up in this line.
  EXPECT_EQ(Command(c, "help "), "help \r\nUnknown command, try \"help\"\r\n> ");
}

TEST_F(Console, TelnetNegotiationAndNulReadsAreIgnored) {
  Client c = Open();
  // These bytes accept the server's two offers. The server must not answer them in turn, and only
  // a wait that ends with nothing read can show that.
  c.Send("\xff\xfd\x01\xff\xfd\x03");  // DO ECHO, DO SUPPRESS-GO-AHEAD
  c.Send(std::string("\0", 1));
  EXPECT_EQ(c.ReadFor(300ms), "");
  // Answers and the first key in one read: the key is kept.
  c.Send(std::string("\xff\xfb\x18") + "v");  // WILL TERMINAL-TYPE, then a key
  EXPECT_EQ(c.Read(1), "v");
  c.Send("iewer\r\n");
  EXPECT_EQ(c.ReadUntil("password:"), "iewer\r\npassword:");
}

TEST_F(Console, RefusedLoginsCloseTheConnection) {
  struct Case {
    const char* label;
    std::string name, password, reply, logged;
  } cases[] = {
      {"no right T, right password", "bob", "B0b", "\r\nI dont know you. Bye bye.",
       "Telnet login incorrect: User:BOB from 127.0.0.1"},
      {"no such account", "nobody", "x", "\r\nI dont know you. Bye bye.",
       "Telnet login incorrect: User:NOBODY from 127.0.0.1"},
      {"wrong password", "viewer", "guess", "\r\nWrong password.\r\nTry again",
       "Telnet login incorrect (wrong password): VIEWER from 127.0.0.1"},
  };
  // An account without T gets the same reply as a name that does not exist; the wrong-password
  // reply appears only for an account that may use the console. Each case needs a new connection,
  // since a refusal closes it.
  for (const Case& k : cases) {
    Client c = Open();
    c.Send(k.name + "\r\n");
    c.ReadUntil("password:");
    c.Send(k.password + "\r\n");
    EXPECT_EQ(c.ReadToClose(), k.reply) << k.label;
    EXPECT_TRUE(c.PeerClosed()) << k.label;
    EXPECT_TRUE(server.WaitForLog(k.logged)) << k.label;
  }
  // This scan comes after WaitForLog has seen the line of each case, so the entries that could
  // hold a password are already written.
  for (const std::string& line : server.Log()) {
    EXPECT_EQ(line.find("guess"), std::string::npos) << "a password reached the log: " << line;
    EXPECT_EQ(line.find("B0b"), std::string::npos) << "a password reached the log: " << line;
  }
  // The colon matters: a successful login is logged as "Telnet login: NAME", a refused one as
  // "Telnet login incorrect", which this text does not match.
  EXPECT_TRUE(server.HasLog("Telnet login: ") == false);
}

TEST_F(Console, WithoutRightOOnlyThePlainCommandsWork) {
  Client c = Login("viewer", "V1ew");
  // All of these run on one connection, so a denial must leave the session usable. useradd,
  // userdel, getreg and setreg are refused at the command itself, before their first question.
  for (const char* command : {"status", "userlist", "useradd", "userdel", "getreg", "setreg", "fwdlist", "logger",
                              "restart", "queue", "flush", "delq 1234"}) {
    EXPECT_EQ(Command(c, command), command + kDenied) << command;
  }
  EXPECT_EQ(Command(c, "Version"), "Version\r\nLarkpost version: 1.0.0.1\r\n" + kPrompt);
  EXPECT_EQ(Command(c, "MOTD"), "MOTD\r\n" + kMotd + kPrompt);
  // The escape codes set white on black and clear the screen. They follow the echo directly,
  // without the line break that other answers begin with.
  EXPECT_EQ(Command(c, "cls"), "cls\x1b[0;37;40m\x1b[2J" + kPrompt);
  EXPECT_EQ(Command(c, "listmail"), "listmail\r\nCurrent mails for user VIEWER\r\nno mail\r\n> ");
  EXPECT_EQ(c.ReadUntil(kPrompt), kPrompt) << "a second prompt follows an empty mailbox";
  c.Send("exit\r\n");
  EXPECT_EQ(c.ReadToClose(), "exit\r\nBye bye!\r\n");
  EXPECT_TRUE(server.WaitForLog("Telnet login: VIEWER from 127.0.0.1"));
}

TEST_F(Console, UserAddDialogue) {
  Client c = Login("admin", "Adm1n");
  std::string before = Users();
  // Answers the dialogue's questions in turn; stops at the first answer
  // that ends it.
  auto dialogue = [&](std::vector<std::string> answers) {
    EXPECT_EQ(Ask(c, "useradd", "name:"), "useradd\r\nCreating a new user\r\nPOP3 login name:");
    std::string out;
    for (const std::string& answer : answers) {
      c.Send(answer + "\r\n");
      // The next question depends on the answer, so reading stops at whichever text comes first.
      // Both spellings are needed: the first question says "Password:", the second "Confirm
      // password:".
      std::string part = c.ReadUntilAny({"Password:", "password:", "Flags:", "abort\r\n", kPrompt});
      out += part;
      // A prompt means the dialogue is over, and any answers still left would be taken as
      // commands.
      if (part.ends_with(kPrompt)) break;
    }
    return out;
  };
  EXPECT_EQ(dialogue({"carl", "pw1", "pw2"}),
            "carl\r\nPassword:\r\nConfirm password:\r\nThe entered passwords are not the same.\r\nAborted.\r\n> ");
  EXPECT_EQ(dialogue({"carl", "pw1", "pw1", "T", "ADD"}),
            "carl\r\nPassword:\r\nConfirm password:\r\nFlags:T\r\nType \"add\" to accept the user, or press enter "
            "to abort\r\nADD\r\nAdding of user aborted" +
                kPrompt);
  // An account name becomes a folder below mail/ and a field between semicolons in popusers.ini.
  // "../evil" and ".." would lead out of mail/, and "a;b" would split the field.
  for (const char* unsafe : {"../evil", "a;b", ".."}) {
    std::string out = dialogue({unsafe});
    EXPECT_NE(out.find("cannot be an account name"), std::string::npos) << unsafe << ": " << out;
  }
  EXPECT_NE(dialogue({"carl", "pw", "pw", "T;O"}).find("Flags must not hold"), std::string::npos);
  EXPECT_EQ(Users(), before) << "an aborted dialogue writes nothing";

  EXPECT_EQ(dialogue({"Carl", "Pw9", "Pw9", "T", "add"}),
            "Carl\r\nPassword:\r\nConfirm password:\r\nFlags:T\r\nType \"add\" to accept the user, or press enter "
            "to abort\r\nadd\r\nUser added" +
                kPrompt);
  // The new line is whatever follows the old content. The min keeps the start within the file,
  // because substr throws when its start lies past the end; a file that shrank then fails the
  // comparisons below instead.
  std::string added = Users().substr(std::min(before.size(), Users().size()));
  EXPECT_EQ(Users().substr(0, before.size()), before);
  // The hash is salted and differs on each run, so it is taken from the line itself. This checks
  // the other fields, and the next line checks that the hash opens with the password.
  EXPECT_EQ(added, AccountLine("Carl", HashField(added), "T"));
  EXPECT_TRUE(Argon2idOpens(HashField(added), "Pw9")) << added;
  EXPECT_TRUE(server.WaitForLog("Account Carl added from the console by ADMIN"));
  // The reload upper-cases the name and makes its mailbox; then it logs in.
  ASSERT_EQ(::kill(server.Pid(), SIGHUP), 0);
  // The folder is the visible sign that the reload is done. It is in lower case although the
  // account was typed as "Carl".
  ASSERT_TRUE(Eventually([&] { return server.Exists("mail/carl"); }));
  Login("carl", "Pw9");
}

TEST_F(Console, UserAddOfAnExistingNameInAnyCaseIsRefused) {
  Client c = Login("admin", "Adm1n");
  std::string before = Users();
  for (const char* name : {"bob", "BOB", "Viewer"}) {
    Ask(c, "useradd", "name:");
    // The refusal comes straight after the name, before any password question, so the answer
    // already ends in a prompt.
    EXPECT_EQ(Command(c, name), std::string(name) + "\r\nUser already exists" + kPrompt) << name;
  }
  EXPECT_EQ(Users(), before);
  // Added from the command line while the dialogue runs: refused at "add".
  Ask(c, "useradd", "name:");
  Ask(c, "dora", "Password:");
  Ask(c, "pw", "password:");
  Ask(c, "pw", "Flags:");
  Ask(c, "", "abort\r\n");
  // The dialogue passed its name check while "dora" was still free. This run takes the name in
  // other letter case, so the console has to check again when it writes.
  ASSERT_EQ(RunShell("cd '" + server.Dir() + "' && printf 'x\\n' | ASAN_OPTIONS=detect_leaks=0 '" +
                     std::string(LARKPOST_BINARY) + "' --add-user DORA >/dev/null 2>&1")
                .status,
            0);
  std::string withCli = Users();
  EXPECT_EQ(Command(c, "add"), "add\r\nUser already exists" + kPrompt);
  EXPECT_EQ(Users(), withCli) << "no second line for the name";
}

// A stranger's text (a login name, a USER name, a message's header lines)
// reaches the operator's terminal with its control bytes written out.
TEST_F(Console, StrangersTextReachesTheOperatorEscaped) {
  Client admin = Login("admin", "Adm1n");
  admin.Send("logger\r\n");
  admin.ReadUntil("---\r\n");
  Client stranger = Open("127.0.0.5");
  // The name carries a window title sequence, a screen clear and a line feed that would start a
  // forged log line. The log shows capitals around a small "\x1b", so the name is upper-cased
  // first and escaped afterwards.
  stranger.Send("x\x1b]0;owned\x07\x1b[2J\nforged line\r\n");
  stranger.ReadUntil("password:");
  std::string shown = admin.ReadUntil("(Telnet)\r\n");  // the stranger's accept line
  shown = admin.ReadUntil("password:", 300ms);
  stranger.Send("guess\r\n");
  shown += admin.ReadUntil("from 127.0.0.5\r\n");
  EXPECT_NE(shown.find("Telnet login incorrect: User:X\\x1b]0;OWNED\\x07\\x1b[2J\\nFORGED LINE from 127.0.0.5\r\n"),
            std::string::npos)
      << shown;
  admin.Send("\r\n");
  admin.ReadUntil("Logging output stopped" + kPrompt);

  Client pop3;
  ASSERT_TRUE(pop3.Connect(server.pop3Port, "127.0.0.2"));
  pop3.ReadLine();
  // The literal is split because a hex escape takes every hex digit that follows: "\x07b" would be
  // read as one escape, not as BEL and the letter b.
  EXPECT_EQ(Say(pop3,
                "USER a\x1b[2J\x07"
                "b\r\n"),
            "+OK user accepted\r\n");
  std::string status = Command(admin, "status");
  // Padding counts the escaped text: A, \x1b, [2J, \x07 and B make 1+4+3+4+1 = 13 characters, and
  // 8 spaces fill the column of 21.
  EXPECT_NE(status.find("\r\n1   POP3    A\\x1b[2J\\x07B        127.0.0.2"), std::string::npos) << status;
  EXPECT_EQ(status.find('\x1b'), std::string::npos) << status;

  ::mkdir(server.Path("mail/admin").c_str(), 0755);
  server.WriteFile("mail/admin/a1.in", "From: \x1b[31mme\x07\r\r\nSubject: hi\x1b]0;t\x07\r\r\n\r\r\nbody\r\r\n");
  std::string listing = Command(admin, "listmail");
  EXPECT_NE(listing.find("\r\nSubject: hi\\x1b]0;t\\x07\r\nFrom: \\x1b[31mme\\x07\r\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find('\x07'), std::string::npos) << listing;
}

TEST_F(Console, UserDel) {
  Client c = Login("admin", "Adm1n");
  std::string before = Users();
  EXPECT_EQ(Ask(c, "userdel", "delete:"), "userdel\r\nDeleting a user\r\nUsername to delete:");
  EXPECT_EQ(Command(c, "Admin"), "Admin\r\nYou can't delete youself\r\n> ");
  Ask(c, "userdel", "delete:");
  // The reply is the same whether or not the account exists, so only the file shows what happened.
  EXPECT_EQ(Command(c, "ghost"), "ghost\r\nDeleting user ghost...\r\n> ");
  EXPECT_EQ(Users(), before) << "deleting a missing name leaves the file as it was";
  Ask(c, "userdel", "delete:");
  EXPECT_EQ(Command(c, "Viewer"), "Viewer\r\nDeleting user Viewer...\r\n> ");
  EXPECT_EQ(Users(), AccountLine("admin", HashOf("Adm1n"), "TO") + AccountLine("bob", HashOf("B0b")));
  // Lines typed while the file is being changed are answered after it, in
  // order. The test holds the file's lock, so the change waits for it.
  int lock = ::open(server.Path("popusers.ini").c_str(), O_RDONLY);
  ASSERT_GE(lock, 0);
  // flock is advisory and holds back only those who ask for the same lock, as the server's change
  // does. An exclusive lock works on a descriptor opened for reading.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  Ask(c, "userdel", "delete:");
  EXPECT_EQ(Ask(c, "nobody", "..."), "nobody\r\nDeleting user nobody...");
  std::string typed;
  for (const std::string& line : {std::string("version\r\n"), std::string("motd\r\n")}) {
    for (char key : line) {
      c.Send(std::string(1, key));
      // CR and LF are skipped because their echo is held back with the answer. It shows up below
      // as the "\r\n" before the version text and before the motd.
      if (key != '\r' && key != '\n') typed += c.Read(1);  // each key echoed at once, one read each
    }
  }
  EXPECT_EQ(typed, "versionmotd");
  EXPECT_EQ(c.ReadFor(200ms), "") << "nothing is answered while the change waits";
  ::flock(lock, LOCK_UN);
  ::close(lock);
  EXPECT_EQ(c.ReadUntil(kMotd + kPrompt),
            kPrompt + "\r\nLarkpost version: 1.0.0.1\r\n" + kPrompt + "\r\n" + kMotd + kPrompt);
  // The list no longer has VIEWER although no reload was asked for. Names are padded to 21
  // characters and flags to 15, so BOB, with neither flags nor comment, is followed by 33 spaces.
  EXPECT_EQ(Command(c, "userlist"),
            "userlist\r\nUsername             Flags          Comment\r\n-----------------------------------------"
            "\r\nADMIN                TO             \r\nBOB                                 " +
                kPrompt);
}

TEST_F(Console, GetRegAndSetReg) {
  Client c = Login("admin", "Adm1n");
  EXPECT_EQ(Ask(c, "setreg", "Keyname:"), "setreg\r\nKeyname:");
  // An unknown key is not an error: it shows an empty current value and is created with the
  // spelling typed here. Lookups ignore case, as the getreg with "newthing" shows.
  EXPECT_EQ(Ask(c, "NewThing", "Value: "), "NewThing\r\nCurrent value:\r\nNew Value: ");
  EXPECT_EQ(Command(c, "hello there"), "hello there\r\nNew value set\r\n> ");
  EXPECT_NE(server.ReadFile("registry.ini").find("NewThing=hello there"), std::string::npos);
  Ask(c, "getreg", "Keyname:");
  EXPECT_EQ(Command(c, "newthing"), "newthing\r\nCurrent value:hello there\r\n> ");
  Ask(c, "getreg", "Keyname:");
  EXPECT_EQ(Command(c, "SmtpPort"), "SmtpPort\r\nCurrent value:" + std::to_string(server.smtpPort) + "\r\n> ");

  // A secret: typed without echo, stored sealed, never shown.
  Ask(c, "setreg", "Keyname:");
  EXPECT_EQ(Ask(c, "MAPIPASSWORD", "Value: "), "MAPIPASSWORD\r\nCurrent value:\r\nNew Value: ");
  EXPECT_EQ(Command(c, "s3cret"), "\r\nNew value set\r\n> ");
  EXPECT_EQ(server.ReadFile("registry.ini").find("s3cret"), std::string::npos);
  Ask(c, "getreg", "Keyname:");
  EXPECT_EQ(Command(c, "mapipassword"), "mapipassword\r\nCurrent value:\r\n> ");
  Ask(c, "setreg", "Keyname:");
  EXPECT_EQ(Ask(c, "MapiPassword", "Value: "), "MapiPassword\r\nCurrent value:\r\nNew Value: ");
  c.Send("\r\n");
  EXPECT_EQ(c.ReadUntil(kPrompt), "\r\nNew value set\r\n> ");
  for (const std::string& line : server.Log()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;

  // A value that would split its line is refused; a bare CR inside it
  // reaches the console when pasted.
  Ask(c, "setreg", "Keyname:");
  Ask(c, "Other", "Value: ");
  // The CR is followed by "b", so it does not count as Enter and stays in the value. Stored as it
  // is, it would end the line after "Other=a" and leave "b=c" as a setting of its own.
  c.Send("a\rb=c\r\n");
  EXPECT_NE(c.ReadUntil(kPrompt).find("Value not set"), std::string::npos);
}

TEST_F(Console, StatusShowsARowPerServiceConnection) {
  Client pop3;
  ASSERT_TRUE(pop3.Connect(server.pop3Port, "127.0.0.2"));
  pop3.ReadLine();
  EXPECT_EQ(Say(pop3, "USER bob\r\n"), "+OK user accepted\r\n");
  Client smtp = OpenSmtp("127.0.0.3");
  Client c = Login("admin", "Adm1n");
  // Rows stand in the order of connecting. POP3 shows the name from USER although no password was
  // given yet, SMTP has no login and shows "unknown", and the console lists itself.
  EXPECT_EQ(Command(c, "status"),
            "status\r\n#   Type    Username             IP\r\n----------------------------------------------------"
            "\r\n0   POP3    BOB                  127.0.0.2"
            "\r\n1   SMTP    unknown              127.0.0.3"
            "\r\n2   Telnet  ADMIN                127.0.0.1" +
                kPrompt);
}

TEST_F(Console, ListMailShowsSizeSubjectAndSender) {
  ::mkdir(server.Path("mail/admin").c_str(), 0755);
  // Stored lines end in CR CR LF, and the size counts those bytes: 34 + 17 + 3 + 7 = 61. The
  // listing itself shows the headers with plain CR LF.
  server.WriteFile("mail/admin/a1.in", "From: Carol <carol@example.org>\r\r\nSubject: Hello\r\r\n\r\r\nbody\r\r\n");
  // The Subject line comes after the blank line, so it belongs to the body and the listing leaves
  // its place empty. The size is 12 + 3 + 23 = 38.
  server.WriteFile("mail/admin/b2.in", "From: x@y\r\r\n\r\r\nSubject: in the body\r\r\n");
  // A name that starts with a dot is left out of the listing.
  server.WriteFile("mail/admin/.c3.in", "Subject: temporary\r\r\n");
  Client c = Login("admin", "Adm1n");
  EXPECT_EQ(
      Command(c, "listmail"),
      "listmail\r\nCurrent mails for user ADMIN\r\n"
      "----------------------------------------\r\nSize: 61\r\nSubject: Hello\r\nFrom: Carol <carol@example.org>\r\n"
      "----------------------------------------\r\nSize: 38\r\n\r\nFrom: x@y\r\n" +
          kPrompt);
}

TEST_F(Console, FwdListShowsTheAliases) {
  // The line "ab" has no second word and is skipped, and the run of spaces after "postmaster"
  // counts as one separator. The file is written after the start and still shows up.
  server.WriteFile("forward.ctl", "sales bob\r\nab\r\npostmaster   admin\r\n");
  Client c = Login("admin", "Adm1n");
  EXPECT_EQ(Command(c, "fwdlist"),
            "fwdlist\r\nFrom                 To\r\n----------------------------------------------------"
            "\r\nsales                bob                 \r\npostmaster           admin               " +
                kPrompt);
}

TEST_F(Console, LoggerShowsLiveLinesUntilEnter) {
  Client c = Login("admin", "Adm1n");
  c.Send("logger\r\n");
  EXPECT_EQ(c.ReadUntil("---\r\n"),
            "logger\r\nLogging to your screen - Press enter to abort\r\n"
            "----------------------------------------------------\r\n");
  Client other = OpenSmtp("127.0.0.9");
  std::string shown = c.ReadUntil("(Smtp)\r\n");
  EXPECT_NE(shown.find("IP 127.0.0.9 on port "), std::string::npos) << shown;
  c.Send("\r\n");
  std::string end = c.ReadUntil("Logging output stopped\r\n> ");
  EXPECT_TRUE(end.ends_with("\r\nLogging output stopped\r\n> ")) << end;
  // Nothing more comes once it has stopped.
  Client later = OpenSmtp("127.0.0.10");
  // The line must be in the log before the silence is measured; otherwise an empty read could just
  // mean that nothing had been logged yet.
  ASSERT_TRUE(server.WaitForLog("127.0.0.10"));
  EXPECT_EQ(c.ReadFor(300ms), "");
}

TEST_F(Console, ASlowLogDisplayDropsLinesAndSlowsNothing) {
  Client c;
  ASSERT_TRUE(c.Connect(server.telnetPort));
  c.ReadUntil("login:");
  c.Send("admin\r\n");
  c.ReadUntil("password:");
  c.Send("Adm1n\r\n");
  c.ReadUntil(kPrompt);
  c.Send("logger\r\n");
  c.ReadUntil("---\r\n");

  // The console reads nothing meanwhile; every command line is logged (about
  // 240 bytes each, a megabyte in all), and each is answered at once.
  Client smtp = OpenSmtp("127.0.0.4");
  constexpr int kLines = 4000;
  const std::string noop = "NOOP " + std::string(220, 'x') + "\r\n";
  int answered = 0;
  for (int i = 0; i < kLines; ++i) {
    // Say waits for the reply, so a server held up by the log display would show here. Stopping at
    // the first wrong reply avoids waiting again for each remaining line.
    if (Say(smtp, noop) != "220 OK\r\n") break;  // the server's own NOOP reply
    ++answered;
  }
  EXPECT_EQ(answered, kLines) << "the server kept serving SMTP";

  std::string shown;
  for (std::string more; !(more = c.ReadFor(500ms)).empty();) shown += more;
  EXPECT_NE(shown.find(" log lines left out: the connection is too slow to show them all]\r\n"), std::string::npos)
      << shown.size();
  // The limit is 4000 * 200 = 800,000 bytes. Each command alone is 227 bytes, so showing all of
  // them would take more than 900,000.
  EXPECT_LT(shown.size(), static_cast<std::size_t>(kLines) * 200) << "lines were dropped, not queued";
  c.Send("\r\n");
  EXPECT_TRUE(c.ReadUntil("Logging output stopped\r\n> ").ends_with("Logging output stopped\r\n> "));
}

TEST_F(Console, RestartEndsTheProcessCleanly) {
  Client c = Login("admin", "Adm1n");
  c.Send("restart\r\n");
  EXPECT_EQ(c.ReadUntil("service!\r\n"), "restart\r\nLets hope we run as service!\r\n");
  // The command only ends the process, with status 0; starting it again is left to whatever runs
  // it as a service.
  EXPECT_EQ(server.WaitForExit(10s), 0);
  EXPECT_TRUE(server.HasLog("Larkpost stopped"));
}

TEST_F(Console, AccountsAddedMeanwhileFromTheCommandLineAreKept) {
  Client c = Login("admin", "Adm1n");
  // Eight command-line additions race the console's own.
  std::string adds;
  for (int i = 0; i < 8; ++i) {
    adds += "printf 'pw\\n' | ASAN_OPTIONS=detect_leaks=0 '" + std::string(LARKPOST_BINARY) + "' --add-user cli" +
            std::to_string(i) + " >/dev/null & ";
  }
  // The additions need a thread of their own because Shell returns only after the final `wait`.
  // Use no ASSERT before the join: it would leave the function with the thread still joinable, and
  // its destructor would end the whole test program.
  std::thread cli([&] { Shell("cd '" + server.Dir() + "' && { " + adds + "wait; }"); });
  Ask(c, "useradd", "name:");
  Ask(c, "dora", "Password:");
  Ask(c, "pw", "password:");
  Ask(c, "pw", "Flags:");
  Ask(c, "", "abort\r\n");
  EXPECT_EQ(Command(c, "add"), "add\r\nUser added" + kPrompt);
  cli.join();
  std::string users = Users();
  // Quotes and semicolon are part of the search, so it matches a whole name field. A writer that
  // put back an older copy of the file would lose one of these names.
  EXPECT_NE(users.find("'dora';"), std::string::npos);
  for (int i = 0; i < 8; ++i) EXPECT_NE(users.find("'cli" + std::to_string(i) + "';"), std::string::npos) << i;
  EXPECT_NE(users.find("'admin';"), std::string::npos);
}

}  // namespace

namespace {

// The relay queue from the console: a message for a host that refuses
// connections waits between passes; the console lists it, makes it due and
// gives it up, and its sender gets the failure report.
class ConsoleRelayQueue : public Console {
 protected:
  // Replaces the base SetUp instead of calling it, because the relay settings have to be in place
  // before the server starts.
  void SetUp() override {
    server.SeedSettings({"TelnetEnabled=TRUE", "TelnetPort=" + std::to_string(server.telnetPort),
                         "HeloName=relay.example.org", "RelayHost=127.0.0.1:" + std::to_string(RefusingPort())});
    server.WriteFile("domain.ini", "example.org\r\n");
    server.WriteFile("popusers.ini", AccountLine("admin", HashOf("Adm1n"), "TO") + UserLine("bob"), 0600);
    ::mkdir(server.Path("telnet").c_str(), 0755);
    server.WriteFile("telnet/motd.txt", "Hello admins\nSecond line\n");
    ASSERT_TRUE(server.Start());
  }
  // A loopback port nothing listens on.
  static int RefusingPort() { return FreePort(); }
};

TEST_F(ConsoleRelayQueue, QueueFlushAndDelq) {
  Client smtp = OpenSmtp();
  Say(smtp, "HELO test\r\n");
  Say(smtp, "MAIL FROM:<bob@example.org>\r\n");
  Say(smtp, "RCPT TO:<Far@Far.Test>\r\n");
  Say(smtp, "DATA\r\n");
  EXPECT_EQ(Say(smtp, "Subject: for far away\r\n\r\nhi\r\n.\r\n"), "250 OK\r\n");
  ASSERT_TRUE(server.WaitForLog("deferred (connection refused)", 10s));

  Client c = Login("admin", "Adm1n");
  // Between passes the entry is free, with its next try and recipient.
  std::string listing;
  ASSERT_TRUE(Eventually([&] {
    listing = Command(c, "queue");
    return listing.find("in delivery") == std::string::npos;
  }));
  // Finds the end of the dashed rule; the first entry starts two bytes later and its name runs to
  // the next space. With row at 40 and the space at 60, the name is 60 - 40 - 2 = 18 characters.
  // If there is no rule, both searches give npos and the assertion stops the test.
  std::size_t row = listing.find("\r\n", listing.find("-----"));
  ASSERT_NE(row, std::string::npos) << listing;
  std::string name = listing.substr(row + 2, listing.find(' ', row + 2) - row - 2);
  EXPECT_TRUE(server.Exists("mail/" + name + ".mhd")) << listing;
  EXPECT_NE(listing.find(" <Far@far.test>"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\r\n1 queued\r\n> "), std::string::npos) << listing;

  EXPECT_EQ(Command(c, "flush"), "flush\r\n1 queued messages are due now" + kPrompt);
  // The first deferral is already in the log, so only a count of two proves another attempt.
  EXPECT_TRUE(server.WaitForLogCount("deferred (connection refused)", 2, 10s)) << "flush made it due at once";

  EXPECT_EQ(Command(c, "delq nosuch"), "delq nosuch\r\nNo queued message nosuch" + kPrompt);
  std::string answer;
  // Repeated because the flush has just started a pass, and delq may not be able to give up an
  // entry while it is in delivery.
  ASSERT_TRUE(Eventually(
      [&] {
        answer = Command(c, "delq " + name);
        return answer.find("Giving up") != std::string::npos;
      },
      20s))
      << answer;
  EXPECT_EQ(answer, "delq " + name + "\r\nGiving up " + name + "; its sender gets a failure report" + kPrompt);
  ASSERT_TRUE(server.WaitForLog("failure report sent to <bob@example.org>", 10s));
  // A queued message is a pair, .mhd and .in, and both have to go. The report is a separate
  // message, delivered to bob's own mailbox.
  ASSERT_TRUE(
      Eventually([&] { return !server.Exists("mail/" + name + ".mhd") && !server.Exists("mail/" + name + ".in"); }));
  std::string report;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& entry : std::filesystem::directory_iterator(server.Path("mail/bob"))) {
      report = server.ReadFile("mail/bob/" + entry.path().filename().string());
    }
    return !report.empty();
  }));
  EXPECT_NE(report.find("deleted from the queue by the administrator"), std::string::npos) << report;
  EXPECT_EQ(Command(c, "queue"), "queue\r\nThe relay queue is empty" + kPrompt);
}

}  // namespace
