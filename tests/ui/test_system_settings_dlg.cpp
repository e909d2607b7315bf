// The system settings window driven as a user drives it: what it shows for
// each domain.ini, the bytes its confirm writes, and that leaving writes
// nothing.
#include <sys/stat.h>
#include <unistd.h>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/message_box.h"
#include "platform/paths.h"
#include "ui/dialogs.h"
#include "ui/system_settings_dlg.h"
#include "file_helpers.h"

namespace {

using testing_support::Put;
using testing_support::Slurp;

// Runs the settings dialog against a domain.ini in the current directory and compares the text it
// shows and the bytes it leaves. Each test gets its own folder from init, so a test that puts no
// file there starts without one. The file has to be in place before the dialog is constructed,
// because construction alone fills the edit box. Message boxes never open: a presenter installed
// once for the whole run records them in g_boxes. That list and the file fault hook are shared
// state, reset around each test by init and cleanup.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct ShownBox {
  std::string text, caption;
  platform::MsgButtons buttons;
};
// Global because the presenter captures nothing. init empties it, so its size counts the boxes of
// the current test alone.
std::vector<ShownBox> g_boxes;

// A fault hook that answers true only for the create step, so reading the file still works. The
// name is searched for inside the path, so a folder in front of it or a suffix after it matches
// too.
bool FailDomainCreate(const char* op, const std::string& path) {
  return std::string(op) == "create" && path.find("domain.ini") != std::string::npos;
}

}  // namespace

class SystemSettingsDlgTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // mkdtemp writes the final name over the six X, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/larkpost-settings-XXXXXX";
    QVERIFY(::mkdtemp(pattern) != nullptr);
    root_ = pattern;
    QVERIFY(::getcwd(startDir_, sizeof startDir_) != nullptr);
    // Returns the answer it is handed at once, so a box can't start a modal loop that waits for a
    // click.
    platform::SetMessageBoxPresenter([](const std::string& text, const std::string& caption,
                                        platform::MsgButtons buttons, platform::MsgAnswer answer) {
      g_boxes.push_back({text, caption, buttons});
      return answer;
    });
  }

  void cleanupTestCase() {
    platform::SetMessageBoxPresenter(nullptr);
    // The current directory is still the last test's folder under root_, so the process steps out
    // before the tree is removed.
    QVERIFY(::chdir(startDir_) == 0);
    // Screenshots asked for through LARKPOST_SCREENSHOTS live elsewhere and
    // stay; the run's own folder goes.
    QDir(QString::fromStdString(root_)).removeRecursively();
  }

  // Each test works in a fresh server folder of its own.
  void init() {
    // Rows of one data-driven test share the function name, and mkdir fails on a folder that
    // exists, so a running number is added. It isn't reset between functions: showsTheLastLine
    // takes -1 to -9 in a full run and confirmWritesTheBytes goes on with -10.
    std::string dir = root_ + "/" + QTest::currentTestFunction();
    if (QTest::currentDataTag() != nullptr) dir += std::string("-") + std::to_string(++tagCount_);
    QVERIFY(::mkdir(dir.c_str(), 0755) == 0);
    QVERIFY(::chdir(dir.c_str()) == 0);
    g_boxes.clear();
  }

  // Runs even when a check has ended the test early, so a fault can't leak into the next test.
  void cleanup() { platform::SetFileFaultHook(nullptr); }

  // Only text closed by a line end counts as a line. An unended tail is passed over for the line
  // before it, and with no ended line at all the box is empty, unlike a missing file, which gives
  // the default name.
  void showsTheLastLine_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("shown");
    QTest::newRow("two lines") << QByteArray("example.org\r\nmail.example.org\r\n") << "mail.example.org";
    QTest::newRow("bare LF ends") << QByteArray("example.org\nmail.example.org\n") << "mail.example.org";
    QTest::newRow("last line without line end") << QByteArray("example.org\r\nmail.example.org") << "example.org";
    QTest::newRow("only line without line end") << QByteArray("example.org") << "";
    QTest::newRow("empty file") << QByteArray("") << "";
    QTest::newRow("empty last line") << QByteArray("example.org\r\n\r\n") << "";
    // 300 characters come as a 254-character piece, cut by one, and the
    // 46-character rest: the rest is the last line.
    QTest::newRow("overlong line") << QByteArray(300, 'x').append("\r\n") << QString(46, 'x');
    // Exactly 254 characters fill the read; its line end comes alone next
    // and makes an empty last line.
    QTest::newRow("line of 254") << QByteArray("a\r\n").append(QByteArray(254, 'y')).append("\r\n") << "";
    // The line end counts as one character here: 253 and 1 make 254, which still fits a single
    // read, so the whole line is shown.
    QTest::newRow("line of 253") << QByteArray("a\r\n").append(QByteArray(253, 'y')).append("\r\n")
                                 << QString(253, 'y');
  }

  void showsTheLastLine() {
    QFETCH(QByteArray, file);
    QFETCH(QString, shown);
    Put("domain.ini", file.toStdString());
    CSystemSettingsDlg dialog;
    QCOMPARE(dialog.HostNameEdit()->text(), shown);
  }

  // On a case-sensitive file system the two spellings are different files, so load and save must
  // both settle on the name that is already there.
  void fileNameMatchedIgnoringCase() {
    Put("Domain.INI", "mail.example.org\r\n");
    CSystemSettingsDlg dialog;
    QCOMPARE(dialog.HostNameEdit()->text(), QStringLiteral("mail.example.org"));
    dialog.show();
    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    // The existing file is replaced, not joined by a second one.
    QCOMPARE(Slurp("Domain.INI"), std::string("mail.example.org\r\n"));
    QVERIFY(!Exists("domain.ini"));
  }

  // The box holds one line and the save writes just that, so confirming drops the earlier lines
  // even when nothing was edited.
  void confirmingUnchangedKeepsTheLastLineAlone() {
    Put("domain.ini", "example.org\r\nmail.example.org\r\n");
    CSystemSettingsDlg dialog;
    dialog.show();
    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(Slurp("domain.ini"), std::string("mail.example.org\r\n"));
  }

  // The bytes are the typed text and "\r\n" with no trimming: "example.org" gives 11 + 2 = 13
  // bytes, and an empty box gives the 2 bytes of the line end.
  void confirmWritesTheBytes_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("host name") << "example.org" << QByteArray("example.org\r\n");
    QTest::newRow("empty box") << "" << QByteArray("\r\n");
    QTest::newRow("blanks kept") << " example.org " << QByteArray(" example.org \r\n");
  }

  void confirmWritesTheBytes() {
    QFETCH(QString, typed);
    QFETCH(QByteArray, bytes);
    // Longer than any row's result, so remains of the old content would show in the comparison.
    Put("domain.ini", "old.example\r\nother.example\r\n");
    CSystemSettingsDlg dialog;
    dialog.show();
    // The box already holds other.example from the file, and keyClicks would add to it.
    dialog.HostNameEdit()->clear();
    QTest::keyClicks(dialog.HostNameEdit(), typed);
    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(QByteArray::fromStdString(Slurp("domain.ini")), bytes);
    QVERIFY(g_boxes.empty());
    // Only the file itself: no temporary file is left beside it.
    QCOMPARE(QDir(".").entryList(QDir::Files | QDir::Hidden).size(), 1);
  }

  // The default name lives in the box only; loading doesn't write it to disk.
  void missingFileShowsTheDefaultAndExitCreatesNothing() {
    CSystemSettingsDlg dialog;
    QCOMPARE(dialog.HostNameEdit()->text(), QStringLiteral("system.mail"));
    dialog.show();
    QTest::mouseClick(dialog.ExitButton(), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(!Exists("domain.ini"));
  }

  void missingFileConfirmCreatesIt() {
    CSystemSettingsDlg dialog;
    dialog.show();
    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    QCOMPARE(Slurp("domain.ini"), std::string("system.mail\r\n"));
  }

  // Every way out other than the confirm button leaves the file as it was.
  void leavingWritesNothing_data() {
    QTest::addColumn<int>("way");
    QTest::newRow("exit button") << 0;
    QTest::newRow("escape key") << 1;
    QTest::newRow("close box") << 2;
  }

  void leavingWritesNothing() {
    QFETCH(int, way);
    // The last line has no line end on purpose: the box loads example.org, so any save would
    // change these bytes.
    const std::string before = "example.org\r\nmail.example.org";
    Put("domain.ini", before);
    CSystemSettingsDlg dialog;
    dialog.show();
    dialog.HostNameEdit()->setText(QStringLiteral("changed.example"));
    if (way == 0) QTest::mouseClick(dialog.ExitButton(), Qt::LeftButton);
    if (way == 1) QTest::keyClick(dialog.HostNameEdit(), Qt::Key_Escape);
    if (way == 2) dialog.close();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    // A new QDialog already has the result Rejected, so this check is what shows that the dialog
    // was really left.
    QVERIFY(!dialog.isVisible());
    QCOMPARE(Slurp("domain.ini"), before);
  }

  // The edit box lets Return through to the dialog, which presses its default button.
  void enterConfirms() {
    CSystemSettingsDlg dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.HostNameEdit()->setFocus();
    dialog.HostNameEdit()->setText(QStringLiteral("example.org"));
    QTest::keyClick(dialog.HostNameEdit(), Qt::Key_Return);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(Slurp("domain.ini"), std::string("example.org\r\n"));
  }

  void failedWriteTellsAndStillConfirms() {
    const std::string before = "example.org\r\n";
    Put("domain.ini", before);
    platform::SetFileFaultHook(FailDomainCreate);
    CSystemSettingsDlg dialog;
    dialog.show();
    dialog.HostNameEdit()->setText(QStringLiteral("new.example"));
    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    // A failed save doesn't hold the user in the dialog: it reports once and closes as accepted.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(g_boxes.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(g_boxes[0].text), QStringLiteral("保存到 domain.ini 文件时失败!"));
    QCOMPARE(QString::fromStdString(g_boxes[0].caption), QStringLiteral("Larkpost"));
    QVERIFY(g_boxes[0].buttons == platform::MsgButtons::Ok);
    // The reload that follows reads the old file, whole.
    QCOMPARE(Slurp("domain.ini"), before);
  }

  void windowTextsAndScreenshot() {
    Put("domain.ini", "mail.example.org\r\n");
    CSystemSettingsDlg dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("系统设置"));
    QStringList labels;
    for (QLabel* label : dialog.findChildren<QLabel*>()) labels << label->text();
    // Sorted so that the order in which the labels were created doesn't matter; Latin letters come
    // before the Chinese ones.
    labels.sort();
    QCOMPARE(labels, (QStringList{QStringLiteral("xxx@"), QStringLiteral("主机名:")}));
    QCOMPARE(dialog.OkButton()->text(), QStringLiteral("确 定"));
    QCOMPARE(dialog.ExitButton()->text(), QStringLiteral("退 出"));
    QVERIFY(dialog.OkButton()->isDefault());
    QCOMPARE(dialog.findChildren<QLineEdit*>().size(), 1);

    const char* wanted = std::getenv("LARKPOST_SCREENSHOTS");
    // An unset and an empty variable are treated alike: the picture goes into the run's own folder
    // and is removed with it.
    QString folder =
        (wanted != nullptr && *wanted != '\0') ? QString::fromLocal8Bit(wanted) : QString::fromStdString(root_);
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(dialog.grab().save(folder + "/system_settings_dialog.png"));
  }

  // The tray menu's entry point: modal, true only for the confirm button.
  void runReportsTheButton_data() {
    QTest::addColumn<bool>("confirm");
    QTest::newRow("confirm") << true;
    QTest::newRow("exit") << false;
  }

  void runReportsTheButton() {
    QFETCH(bool, confirm);
    // RunSystemSettingsDialog blocks until the dialog ends, so the click is queued first and fires
    // inside the dialog's own event loop.
    QTimer::singleShot(0, [confirm] {
      auto* dialog = qobject_cast<CSystemSettingsDlg*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      dialog->HostNameEdit()->setText(QStringLiteral("run.example"));
      QTest::mouseClick(confirm ? dialog->OkButton() : dialog->ExitButton(), Qt::LeftButton);
    });
    QCOMPARE(RunSystemSettingsDialog(nullptr), confirm);
    QCOMPARE(Exists("domain.ini"), confirm);
    if (confirm) QCOMPARE(Slurp("domain.ini"), std::string("run.example\r\n"));
  }

 private:
  std::string root_;
  char startDir_[4096] = {};
  int tagCount_ = 0;
};

QTEST_MAIN(SystemSettingsDlgTest)
#include "test_system_settings_dlg.moc"
