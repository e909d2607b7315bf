// The desktop side in process on the offscreen platform: the tray menu and
// its guard, the four commands, the quit question, the busy display, the
// about and splash windows, and a screenshot of each window.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <QtTest>
#include <fstream>
#include <memory>

#include "app/server_dlg.h"
#include "platform/message_box.h"
#include "ui/about_dlg.h"
#include "ui/bmp_menu.h"
#include "ui/desktop.h"
#include "ui/main_window.h"
#include "ui/pictures.h"
#include "ui/splash_dlg.h"
#include "loop_helpers.h"

using namespace testing_support;

namespace {

// Records the server's end instead of leaving the event loop.
class RecordingDlg : public CServerDlg {
 public:
  void StopServer() override { ++stops; }
  int stops = 0;
};

struct Server {
  explicit Server(const std::string& extra) {
    smtp = FreeLoopbackPort();
    std::ofstream ini("registry.ini");
    ini << "[Software\\Larkpost]\nDaytimeEnabled=FALSE\nPop3Port=" << FreeLoopbackPort() << "\nSmtpPort=" << smtp
        << "\n"
        << extra;
    ini.close();
    dlg.OnInitDialog();
    win = std::make_unique<MainWindow>(dlg, false);
  }
  ~Server() {
    win.reset();
    dlg.OnDestroy();
  }
  RecordingDlg dlg;
  std::unique_ptr<MainWindow> win;
  int smtp = 0;
};

// Screenshots go where LARKPOST_SCREENSHOTS says, else into the test's own folder.
void Shoot(QWidget* w, const QString& name) {
  QString folder = qEnvironmentVariable("LARKPOST_SCREENSHOTS", QDir::currentPath());
  QDir().mkpath(folder);
  QVERIFY(w->grab().save(folder + "/" + name + ".png"));
}

// Runs fn on the next turn of whatever loop is running (a menu's, a dialog's).
void Soon(std::function<void()> fn) { QTimer::singleShot(50, qApp, std::move(fn)); }

CBmpMenu* OpenPopup() { return qobject_cast<CBmpMenu*>(QApplication::activePopupWidget()); }

// The extent of the band's name in a grab of the menu: the white letters
// stand out of the dark gradient.
QRect NameInk(const QImage& menu, int bandWidth) {
  QRect ink;
  for (int x = 0; x < bandWidth; ++x) {
    for (int y = 0; y < menu.height(); ++y) {
      if (QColor(menu.pixel(x, y)).lightness() > 170) ink |= QRect(x, y, 1, 1);
    }
  }
  return ink;
}

void Choose(CBmpMenu* menu, int position) {
  menu->setActiveAction(menu->actions().at(position));
  QTest::keyClick(menu, Qt::Key_Return);
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { SetupDesktopFont(); }
  void init() { dir = std::make_unique<ScopedTempDir>(); }
  void cleanup() {
    platform::SetMessageBoxPresenter(nullptr);
    dir.reset();
  }

  void menuShowsFourItemsBesideTheBandAndOpensOnlyOnce() {
    Server s("");
    bool checked = false;
    QImage grab;
    Soon([&] {
      CBmpMenu* menu = OpenPopup();
      QVERIFY(menu);
      QVERIFY(s.win->MenuOpen());
      QStringList texts;
      QList<int> ids;
      for (QAction* a : menu->actions()) {
        texts << a->text();
        ids << a->data().toInt();
        QVERIFY(!a->icon().isNull());
      }
      QCOMPARE(texts, QStringList({"用户管理", "系统设置", "关    于", "退    出"}));
      QCOMPARE(ids, QList<int>({kCmdUsers, kCmdSettings, kCmdAbout, kCmdQuit}));
      QCOMPARE(menu->BandWidth(), 20);
      QCOMPARE(menu->contentsMargins().left(), 20);
      // A second click while the menu shows does nothing.
      QVERIFY(!s.win->OpenMenu(QPoint(10, 10)));
      Shoot(menu, "tray-menu");
      grab = menu->grab().toImage();
      checked = true;
      menu->close();
    });
    QVERIFY(s.win->OpenMenu(QPoint(100, 100)));
    QVERIFY(checked);
    QVERIFY(!s.win->MenuOpen());
    QCOMPARE(s.dlg.stops, 0);
    // The band's name is whole, clear of the band's edges, in letters tall
    // enough to read and not squeezed along its length.
    const QRect ink = NameInk(grab, 20);
    qInfo() << "band name ink" << ink << "in a menu of" << grab.size();
    QVERIFY(ink.left() >= 1 && ink.right() <= 18);
    QVERIFY(ink.top() >= 1 && ink.bottom() <= grab.height() - 2);
    QVERIFY(ink.width() >= 13);
    QVERIFY(ink.height() >= 3 * ink.width());
  }

  void quitItemEndsWithoutAQuestion() {
    Server s("ShowQuitMsg=TRUE\n");
    int asked = 0;
    platform::SetMessageBoxPresenter([&](auto&&...) {
      ++asked;
      return platform::MsgAnswer::No;
    });
    Soon([] { Choose(OpenPopup(), 3); });
    s.win->OpenMenu(QPoint(100, 100));
    QCOMPARE(s.dlg.stops, 1);
    QCOMPARE(asked, 0);
  }

  void aboutItemOpensTheAboutWindow() {
    Server s("");
    QString title, text;
    bool scrollBars = true;
    Soon([&] {
      Choose(OpenPopup(), 2);
      Soon([&] {
        auto* about = qobject_cast<CAboutBoxDlg*>(QApplication::activeModalWidget());
        QVERIFY(about);
        title = about->windowTitle();
        auto* edit = about->findChild<QPlainTextEdit*>("aboutText");
        text = edit->toPlainText();
        // The whole text shows at once, on any face the machine has.
        scrollBars = edit->verticalScrollBar()->isVisible() || edit->horizontalScrollBar()->isVisible();
        Shoot(about, "about");
        about->accept();
      });
    });
    s.win->OpenMenu(QPoint(100, 100));
    QCOMPARE(title, QString("关于 Larkpost"));
    QVERIFY(text.startsWith("      Larkpost 1.0.0.1 测试版\n" + QString(36, '=') + "\n\n"));
    QVERIFY(text.contains("\tWindows2000"));
    QVERIFY(!scrollBars);
    QCOMPARE(s.dlg.stops, 0);
  }

  void dialogItemsEndWithoutStopping() {
    Server s("");
    for (int position : {0, 1}) {
      // The item opens its dialog; the test leaves it with Escape.
      bool opened = false;
      Soon([position, &opened] {
        Choose(OpenPopup(), position);
        Soon([&opened] {
          QDialog* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
          opened = dialog != nullptr;
          if (dialog) dialog->reject();
        });
      });
      QVERIFY(s.win->OpenMenu(QPoint(100, 100)));
      QVERIFY(opened);
      QVERIFY(!s.win->MenuOpen());
    }
    QCOMPARE(s.dlg.stops, 0);
  }

  // Every modal window the server opens leaves the tray alone: while it
  // shows, a click on the no-tray window's button (what the tray icon does
  // under X) still opens the menu. The window system's own input path
  // delivers the click, so a window blocked by the modal one ignores it.
  void trayMenuOpensWhileAModalWindowShows_data() {
    QTest::addColumn<int>("menuItem");
    QTest::newRow("user management") << 0;
    QTest::newRow("system settings") << 1;
    QTest::newRow("about") << 2;
    QTest::newRow("quit question") << -1;
  }
  void trayMenuOpensWhileAModalWindowShows() {
    QFETCH(int, menuItem);
    Server s("ShowQuitMsg=TRUE\n");
    platform::SetMessageBoxPresenter(ShowDesktopMessageBox);
    QWidget* button = s.win->Fallback()->findChild<QWidget*>("menuButton");
    QVERIFY(button);
    bool modalSeen = false, menuOpened = false;
    auto clickTrayWhileModal = [&] {
      QWidget* modal = QApplication::activeModalWidget();
      modalSeen = modal != nullptr;
      if (!modal) return;
      Soon([&, modal] {
        if (CBmpMenu* menu = OpenPopup()) {
          menuOpened = true;
          menu->close();
        }
        // No answer: the quit question's No keeps the server running.
        if (auto* box = qobject_cast<QMessageBox*>(modal))
          box->button(QMessageBox::No)->click();
        else
          qobject_cast<QDialog*>(modal)->reject();
      });
      QTest::mouseClick(button->window()->windowHandle(), Qt::LeftButton, {},
                        button->mapTo(button->window(), button->rect().center()));
    };
    if (menuItem >= 0) {
      Soon([&] {
        Choose(OpenPopup(), menuItem);
        Soon(clickTrayWhileModal);
      });
      QVERIFY(s.win->OpenMenu(QPoint(100, 100)));
    } else {
      Soon(clickTrayWhileModal);
      QTest::keyClick(s.win.get(), Qt::Key_Escape);
    }
    QVERIFY(modalSeen);
    QVERIFY(menuOpened);
    QVERIFY(!s.win->MenuOpen());
    QCOMPARE(s.dlg.stops, 0);
  }

  void quitQuestion_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("stops");
    QTest::newRow("no setting") << "" << int(platform::MsgAnswer::No) << 0 << 1;
    QTest::newRow("TRUE, yes") << "TRUE" << int(platform::MsgAnswer::Yes) << 1 << 1;
    QTest::newRow("true, no keeps running") << "true" << int(platform::MsgAnswer::No) << 1 << 0;
    QTest::newRow("FALSE") << "FALSE" << int(platform::MsgAnswer::No) << 0 << 1;
  }
  void quitQuestion() {
    QFETCH(QString, setting);
    QFETCH(int, answer);
    QFETCH(int, asked);
    QFETCH(int, stops);
    Server s(setting.isEmpty() ? "" : "ShowQuitMsg=" + setting.toStdString() + "\n");
    int seen = 0;
    platform::SetMessageBoxPresenter(
        [&](const std::string& text, const std::string& caption, platform::MsgButtons b, platform::MsgAnswer) {
          ++seen;
          if (text != "Really Quit?" || caption != "Question" || b != platform::MsgButtons::YesNo) seen += 100;
          return platform::MsgAnswer(answer);
        });
    QTest::keyClick(s.win.get(), Qt::Key_Return);
    QCOMPARE(s.dlg.stops, 0);
    QTest::keyClick(s.win.get(), Qt::Key_Escape);
    QCOMPARE(seen, asked);
    QCOMPARE(s.dlg.stops, stops);
  }

  // The desktop's boxes label their buttons in the language of their text:
  // the server's Chinese notices get 确定, the English ones keep English.
  void messageBoxButtonsSpeakTheTextsLanguage_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QString>("shot");
    QTest::newRow("user file not saved") << "不能保存到用户文件中!"
                                         << "Larkpost" << int(platform::MsgButtons::Ok) << QStringList{"确定"}
                                         << "message-box-chinese";
    QTest::newRow("first-start notice") << "现在设定缺省的收件主机名为: system.mail"
                                        << "提示" << int(platform::MsgButtons::Ok) << QStringList{"确定"} << "";
    QTest::newRow("quit question") << "Really Quit?"
                                   << "Question" << int(platform::MsgButtons::YesNo) << QStringList{"No", "Yes"}
                                   << "message-box-english";
    QTest::newRow("library load error") << "Unable to Load MAPI/CMC Lintary"
                                        << "Error" << int(platform::MsgButtons::Ok) << QStringList{"OK"} << "";
  }
  void messageBoxButtonsSpeakTheTextsLanguage() {
    QFETCH(QString, text);
    QFETCH(QString, caption);
    QFETCH(int, buttons);
    QFETCH(QStringList, labels);
    QFETCH(QString, shot);
    QStringList seen;
    Soon([&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      QVERIFY(box);
      for (QAbstractButton* button : box->buttons()) seen << button->text().remove('&');
      seen.sort();
      if (!shot.isEmpty()) Shoot(box, shot);
      box->buttons().front()->click();
    });
    ShowDesktopMessageBox(text.toStdString(), caption.toStdString(), platform::MsgButtons(buttons),
                          platform::MsgAnswer::Ok);
    QCOMPARE(seen, labels);
  }

  void busyTitleAndIconFollowTheConnections() {
    Server s("ShowBusy=TRUE\n");
    QWidget* fallback = s.win->Fallback();
    QVERIFY(fallback);
    QCOMPARE(s.win->windowTitle(), QString("Larkpost 1.0.0.1"));
    Shoot(fallback, "fallback-idle");
    qint64 idleKey = fallback->findChild<QLabel*>("fallbackIcon")->pixmap().toImage().cacheKey();
    int fd = ConnectLoopback(s.smtp);
    QVERIFY(PumpUntil([&] { return s.dlg.IconId() == kBusyIcon; }));
    QVERIFY(s.win->windowTitle().endsWith(" (busy)"));
    QCOMPARE(fallback->windowTitle(), s.win->windowTitle());
    QVERIFY(fallback->findChild<QLabel*>("fallbackIcon")->pixmap().toImage() != QImage(Picture(kIdleIcon).toImage()));
    Q_UNUSED(idleKey);
    Shoot(fallback, "fallback-busy");
    ::close(fd);
    QVERIFY(PumpUntil([&] { return s.dlg.IconId() == kIdleIcon; }));
    QCOMPARE(s.win->windowTitle(), QString("Larkpost 1.0.0.1"));
  }

  // The banners' name stays clear of the right edge: no ink in the last
  // columns (a cut name runs into them).
  void bannerNameFitsInside_data() {
    QTest::addColumn<int>("picture");
    QTest::newRow("splash") << kSplashPicture;
    QTest::newRow("about") << kAboutPicture;
  }
  void bannerNameFitsInside() {
    QFETCH(int, picture);
    const QImage image = Picture(picture).toImage();
    QVERIFY(!image.isNull());
    int inked = 0;
    for (int x = image.width() - 4; x < image.width(); ++x) {
      for (int y = 0; y < image.height(); ++y) inked += QColor(image.pixel(x, y)).lightness() < 180;
    }
    QCOMPARE(inked, 0);
  }

  void splashIgnoresKeysAndClosesAfterThreeSeconds() {
    CSplashDlg splash;
    QCOMPARE(splash.Interval(), 3000);
    bool stillShownLater = false;
    Soon([&] {
      Shoot(&splash, "splash");
      QTest::keyClick(&splash, Qt::Key_Escape);
      QTest::keyClick(&splash, Qt::Key_Return);
      splash.close();
      QVERIFY(splash.isVisible());
    });
    // Measured on the same timer clock as the splash's own: a third of its time in, it still shows.
    QTimer::singleShot(1000, qApp, [&] { stillShownLater = splash.isVisible(); });
    QCOMPARE(splash.exec(), int(QDialog::Accepted));
    QVERIFY(stillShownLater);
  }

 private:
  std::unique_ptr<ScopedTempDir> dir;
};

QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
