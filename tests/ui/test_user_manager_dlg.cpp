// The user management window driven through its real widgets, offscreen,
// in a temporary server folder.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <fstream>
#include <memory>
#include <sstream>

#include "core/account_tables.h"
#include "core/password_hash.h"
#include "platform/message_box.h"
#include "ui/pictures.h"
#include "ui/user_manager_dlg.h"

namespace {

// Drives the user management window on a popusers.ini in a temporary folder that is the current
// directory for the length of one test. The file is written before the window is built, and its
// rows are then read back from the list widget. Add, change and delete touch only the list; the
// confirm button combines the list with the file as it is at that moment and makes the mailbox
// folders, while the quit button drops everything. Message texts collect in messages_, which init
// clears. Files are written and read in binary, since the tests compare exact line ends.
void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A missing file reads as an empty string, the same as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Goes from the top row down, so the result also shows the sort order. Column 0 is the name, 1 the
// stored password or its hash, 2 the text of the comment box.
QStringList Column(const CUserManagerDlg& dlg, int column) {
  QStringList texts;
  for (int i = 0; i < dlg.List()->topLevelItemCount(); ++i) texts << dlg.List()->topLevelItem(i)->text(column);
  return texts;
}

// Clears first because selecting a row fills the boxes and an add leaves its text in them.
void Type(QLineEdit* box, const QString& text) {
  box->clear();
  QTest::keyClicks(box, text);
}

// Makes the row both current and selected. The row must exist: topLevelItem gives null outside the
// list, and the item is used unchecked.
void Select(CUserManagerDlg& dlg, int row) {
  QTreeWidgetItem* item = dlg.List()->topLevelItem(row);
  dlg.List()->setCurrentItem(item);
  item->setSelected(true);
}

// A line the window writes anew ends as its "\r\n" written in text mode;
// a line it leaves as read keeps its stored bytes.
const std::string kNewEnd = "\r\r\n";

// New passwords get a salted hash: a row's column is checked by opening it.
bool Opens(const QString& hash, const std::string& password) { return PasswordMatches(hash.toStdString(), password); }

}  // namespace

class UserManagerDlgTest : public QObject {
  Q_OBJECT

 private:
  // Held by pointer so that cleanup can delete the folder at a chosen moment, after the process
  // has left it.
  std::unique_ptr<QTemporaryDir> dir_;
  QString old_cwd_;
  QStringList messages_;

  // Without the variable the picture lands in the test's temporary folder and goes with it. A
  // failed QVERIFY here leaves only this helper; the calling test runs on, though it is marked as
  // failed.
  void Snap(QWidget& window, const QString& name) {
    const QByteArray folder = qgetenv("LARKPOST_SCREENSHOTS");
    const QString target = folder.isEmpty() ? dir_->path() : QString::fromLocal8Bit(folder);
    QDir().mkpath(target);
    QVERIFY(window.grab().save(target + "/" + name + ".png"));
  }

  void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

  // Leaves the comment box as it is, so in a fresh window the new account gets an empty third
  // field.
  void Add(CUserManagerDlg& dlg, const QString& name, const QString& password) {
    Type(dlg.NameBox(), name);
    Type(dlg.PasswordBox(), password);
    Click(dlg.AddButton());
  }

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    old_cwd_ = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir_->path()));
    messages_.clear();
    platform::SetMessageBoxPresenter(
        [this](const std::string& text, const std::string&, platform::MsgButtons buttons, platform::MsgAnswer) {
          messages_ << QString::fromStdString(text);
          // On failure QCOMPARE executes a plain return, which doesn't compile in a function that
          // returns an answer, so it sits in a void lambda of its own.
          [&] { QCOMPARE(buttons, platform::MsgButtons::Ok); }();
          return platform::MsgAnswer::Ok;
        });
  }
  void cleanup() {
    // The presenter holds a pointer to this object and must not outlive the test.
    platform::SetMessageBoxPresenter(nullptr);
    QDir::setCurrent(old_cwd_);
    dir_.reset();
  }

  void listIsSortedAndSavedSorted() {
    // Four accounts, but the last has no line end and so doesn't appear in the list: three rows.
    WriteFile("popusers.ini",
              "'carol';'11111111';'T';''\r\n'alice';'22222222';'';'hand note'\r\n'bob';'33333333';'TO';''\r\n"
              "'unended';'44444444';'';''");
    CUserManagerDlg dlg;
    dlg.show();
    QCOMPARE(Column(dlg, 0), (QStringList{"alice", "bob", "carol"}));
    QCOMPARE(Column(dlg, 1), (QStringList{"22222222", "33333333", "11111111"}));
    QCOMPARE(Column(dlg, 2), (QStringList{"", "TO", "T"}));
    // Every row carries the user picture, not a folder.
    const QImage user = Picture(kUserIcon).toImage().convertToFormat(QImage::Format_ARGB32);
    for (int i = 0; i < dlg.List()->topLevelItemCount(); ++i) {
      const QIcon icon = dlg.List()->topLevelItem(i)->icon(0);
      // Both images are in one format, since images that store their pixels differently can
      // compare unequal.
      QCOMPARE(icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32), user);
    }
    Snap(dlg, "user_manager_dlg");
    // The three listed lines are written in sorted order with their stored bytes. The unended one
    // follows them and gains "\r\r\n", as its line end is new.
    Click(dlg.OkButton());
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    // The unended line was never read but stays; the hand comment is kept.
    QCOMPARE(ReadFile("popusers.ini"), std::string("'alice';'22222222';'';'hand note'\r\n'bob';'33333333';'TO';''\r\n"
                                                   "'carol';'11111111';'T';''\r\n'unended';'44444444';'';''\r\r\n"));
    // Folders are made for the rows of the list, so the unended account gets none although its
    // line stays in the file.
    for (const char* name : {"alice", "bob", "carol"}) QVERIFY(QFileInfo(QString("mail/") + name).isDir());
    QVERIFY(!QFileInfo("mail/unended").exists());
  }

  // Mailbox folders are lower case whatever the account's spelling: Carol uses the existing
  // mail/carol with its mail, and DAVE gets mail/dave. A folder that already exists is no error
  // and raises no message.
  void saveMakesLowerCaseMailboxFolders() {
    WriteFile("popusers.ini", "'Carol';'11111111';'T';''\r\n");
    QVERIFY(QDir().mkpath("mail/carol"));
    WriteFile("mail/carol/kept.eml", "x");
    CUserManagerDlg dlg;
    dlg.show();
    Add(dlg, "DAVE", "pw");
    Click(dlg.OkButton());
    QCOMPARE(QDir("mail").entryList(QDir::Dirs | QDir::NoDotAndDotDot), (QStringList{"carol", "dave"}));
    QVERIFY(QFileInfo("mail/carol/kept.eml").exists());
    QVERIFY(messages_.isEmpty());
  }

  void selectionFillsBoxes() {
    WriteFile("popusers.ini", "'bob';'33333333';'TO';''\r\n");
    CUserManagerDlg dlg;
    dlg.show();
    // Typed beforehand, so that the empty box after the selection proves it was cleared. A row has
    // only the stored form of its password, which is not shown in the box.
    Type(dlg.PasswordBox(), "typed");
    Select(dlg, 0);
    QCOMPARE(dlg.NameBox()->text(), QString("bob"));
    QCOMPARE(dlg.PasswordBox()->text(), QString());
    QCOMPARE(dlg.CommentBox()->text(), QString("TO"));
    dlg.List()->clearSelection();
    QCOMPARE(dlg.NameBox()->text(), QString());
    QCOMPARE(dlg.CommentBox()->text(), QString());
  }

  // An empty message marks a row whose add must succeed. The rows also fix the order of the
  // checks: a duplicate name is reported before an empty password.
  void addChecks_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("duplicate") << "bob"
                               << "pw"
                               << "系统已有此用户!" << QStringList{"bob"};
    QTest::newRow("duplicate before empty password") << "bob"
                                                     << ""
                                                     << "系统已有此用户!" << QStringList{"bob"};
    // Names that differ only in letter case are separate accounts, and the capital sorts first.
    QTest::newRow("other letter case") << "Bob"
                                       << "pw"
                                       << "" << QStringList{"Bob", "bob"};
    QTest::newRow("no name") << ""
                             << "pw"
                             << "请输入用户名!" << QStringList{"bob"};
    QTest::newRow("no password") << "dave"
                                 << ""
                                 << "请输入密码!" << QStringList{"bob"};
    QTest::newRow("new") << "dave"
                         << "pw"
                         << "" << QStringList{"bob", "dave"};
  }
  void addChecks() {
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(QString, message);
    QFETCH(QStringList, names);
    WriteFile("popusers.ini", "'bob';'33333333';'TO';''\r\n");
    CUserManagerDlg dlg;
    dlg.show();
    Type(dlg.NameBox(), name);
    Type(dlg.PasswordBox(), password);
    Type(dlg.CommentBox(), "T");
    Click(dlg.AddButton());
    QCOMPARE(messages_, message.isEmpty() ? QStringList{} : QStringList{message});
    QCOMPARE(Column(dlg, 0), names);
    if (message.isEmpty()) {
      // The names are listed in sorted order, so the position of the new name is its row: 0 for
      // Bob, 1 for dave.
      const int row = names.indexOf(name);
      QVERIFY(Opens(dlg.List()->topLevelItem(row)->text(1), "pw"));
      QCOMPARE(dlg.List()->topLevelItem(row)->text(2), QString("T"));
      QCOMPARE(dlg.PasswordBox()->text(), QString("pw"));
    }
  }

  void addCutsLengths() {
    CUserManagerDlg dlg;
    dlg.show();
    // The raised limits let overlong text into the boxes, so the cutting is left to the add
    // itself: 300 becomes 255, 250 becomes 200 and 260 becomes 255. The boxes then show the cut
    // texts.
    dlg.NameBox()->setMaxLength(400);
    dlg.PasswordBox()->setMaxLength(400);
    dlg.CommentBox()->setMaxLength(400);
    dlg.NameBox()->setText(QString(300, 'n'));
    dlg.PasswordBox()->setText(QString(250, 'p'));
    dlg.CommentBox()->setText(QString(260, 'c'));
    Click(dlg.AddButton());
    QCOMPARE(Column(dlg, 0), QStringList{QString(255, 'n')});
    QCOMPARE(Column(dlg, 1).size(), 1);
    // The password is cut before it is hashed, so the 200 characters open the hash.
    QVERIFY(Opens(Column(dlg, 1)[0], std::string(200, 'p')));
    QCOMPARE(Column(dlg, 2), QStringList{QString(255, 'c')});
    QCOMPARE(dlg.NameBox()->text(), QString(255, 'n'));
    QCOMPARE(dlg.PasswordBox()->text(), QString(200, 'p'));
    QCOMPARE(dlg.CommentBox()->text(), QString(255, 'c'));
  }

  void changeWithAndWithoutPassword() {
    WriteFile("popusers.ini", "'alice';'22222222';'';'kept'\r\n'bob';'33333333';'TO';''\r\n");
    CUserManagerDlg dlg;
    dlg.show();
    Click(dlg.ChangeButton());  // nothing selected: nothing happens
    QCOMPARE(Column(dlg, 1), (QStringList{"22222222", "33333333"}));
    Select(dlg, 0);
    // The password box is empty after a selection, and an empty one means "keep the password":
    // only the comment column changes.
    Type(dlg.CommentBox(), "O");
    Click(dlg.ChangeButton());
    QCOMPARE(Column(dlg, 1), (QStringList{"22222222", "33333333"}));
    QCOMPARE(Column(dlg, 2), (QStringList{"O", "TO"}));
    Select(dlg, 1);
    Type(dlg.PasswordBox(), "secret");
    Click(dlg.ChangeButton());
    QCOMPARE(Column(dlg, 1)[0], QString("22222222"));
    QVERIFY(Opens(Column(dlg, 1)[1], "secret"));
    // A salted hash can't be worked out in advance, so it is taken from the list for the file
    // comparison below.
    const std::string hash = Column(dlg, 1)[1].toStdString();
    Select(dlg, 1);
    // An empty name is refused with a message and the row stays as it was.
    dlg.NameBox()->clear();
    Click(dlg.ChangeButton());
    QCOMPARE(messages_, QStringList{"请输入用户名!"});
    QCOMPARE(Column(dlg, 0), (QStringList{"alice", "bob"}));
    // Both rows were changed, so both lines end as newly written ones. The fourth field, 'kept',
    // survives although the window has no box for it.
    Click(dlg.OkButton());
    QCOMPARE(ReadFile("popusers.ini"),
             "'alice';'22222222';'O';'kept'" + kNewEnd + "'bob';'" + hash + "';'TO';''" + kNewEnd);
  }

  void deleteRemovesSelectedRow() {
    WriteFile("popusers.ini",
              "# accounts\r\n'alice';'22222222';'';''\r\n'Bob';'1';'';''\r\n'bob';'33333333';'';''\r\n");
    CUserManagerDlg dlg;
    dlg.show();
    Click(dlg.DeleteButton());  // nothing selected
    QCOMPARE(dlg.List()->topLevelItemCount(), 3);
    // Looked up by name because the file's order isn't the list's. Deleting Bob must leave bob
    // alone, and the "# accounts" line, which is no row, stays in the file.
    const int bob = Column(dlg, 0).indexOf("Bob");
    Select(dlg, bob);
    Click(dlg.DeleteButton());
    QCOMPARE(Column(dlg, 0), (QStringList{"alice", "bob"}));
    Click(dlg.OkButton());
    QCOMPARE(ReadFile("popusers.ini"),
             std::string("# accounts\r\n'alice';'22222222';'';''\r\n'bob';'33333333';'';''\r\n"));
  }

  void quitLeavesFileAlone() {
    const std::string before = "'bob';'33333333';'TO';''\r\n";
    WriteFile("popusers.ini", before);
    CUserManagerDlg dlg;
    dlg.show();
    Add(dlg, "dave", "pw");
    // Row 0 is bob, since dave sorts after him. Both edits vanish on quitting, and no mail folder
    // is made either.
    Select(dlg, 0);
    Click(dlg.DeleteButton());
    Click(dlg.QuitButton());
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QCOMPARE(ReadFile("popusers.ini"), before);
    QVERIFY(!QFileInfo("mail").exists());
  }

  void lineAddedMeanwhileSurvives() {
    WriteFile("popusers.ini", "'alice';'22222222';'';''\r\n");
    CUserManagerDlg dlg;
    dlg.show();
    Add(dlg, "bob", "pw");
    // Row 1 is bob, after alice.
    const std::string hash = Column(dlg, 1)[1].toStdString();
    QVERIFY(Opens(QString::fromStdString(hash), "pw"));
    // Another writer (--add-user, the console) adds an account meanwhile.
    WriteFile("popusers.ini", "'alice';'22222222';'';''\r\n'zed';'55555555';'T';'by console'\r\n");
    // The save takes in the file as it is now: zed was never in the list, yet his line stays byte
    // for byte, and bob goes in before it with a new line end.
    Click(dlg.OkButton());
    QCOMPARE(ReadFile("popusers.ini"), "'alice';'22222222';'';''\r\n'bob';'" + hash + "';'';''" + kNewEnd +
                                           "'zed';'55555555';'T';'by console'\r\n");
  }

  void unwritableFileIsReportedAndStillAccepts() {
    // Opening a folder for writing fails whoever runs the test, which file permissions wouldn't
    // ensure for root. Loading gives an empty list without a message; only the save reports, once.
    QVERIFY(QDir().mkdir("popusers.ini"));  // a folder where the file should be
    CUserManagerDlg dlg;
    dlg.show();
    QCOMPARE(dlg.List()->topLevelItemCount(), 0);
    Click(dlg.OkButton());
    QCOMPARE(messages_, QStringList{"不能保存到用户文件中!"});
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
  }
};

QTEST_MAIN(UserManagerDlgTest)
#include "test_user_manager_dlg.moc"
