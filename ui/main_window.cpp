#include "ui/main_window.h"

#include <QCloseEvent>
#include <QCursor>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/server_dlg.h"
#include "core/settings.h"
#include "platform/message_box.h"
#include "ui/about_dlg.h"
#include "ui/bmp_menu.h"
#include "ui/dialogs.h"
#include "ui/modal.h"
#include "ui/pictures.h"

namespace {

struct MenuItem {
  int id;
  const char* text;
  int picture;
};
// The blanks in the last two texts are part of them.
const MenuItem kMenuItems[] = {
    {kCmdUsers, "用户管理", 158},
    {kCmdSettings, "系统设置", 159},
    {kCmdAbout, "关    于", 160},
    {kCmdQuit, "退    出", 161},
};
constexpr int kBandWidth = 20;

}  // namespace

MainWindow::MainWindow(CServerDlg& dlg, bool withTray) : dlg_(dlg) {
  setObjectName("mainWindow");
  // Never shown: the server lives in the tray.
  setGeometry(0, 0, 1, 1);
  tray_ = new QSystemTrayIcon(this);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Left click (Trigger) and the context click open the same menu.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) OpenMenu(QCursor::pos());
  });
  if (!withTray) {
    // Without a tray the menu needs a visible home: a small window with one button.
    fallback_ = new QWidget(nullptr, Qt::Window);
    fallback_->setObjectName("fallbackWindow");
    auto* layout = new QHBoxLayout(fallback_);
    auto* picture = new QLabel(fallback_);
    picture->setPixmap(Picture(kIdleIcon));
    picture->setObjectName("fallbackIcon");
    layout->addWidget(picture);
    auto* button = new QPushButton(QString::fromUtf8("菜单…"), fallback_);
    button->setObjectName("menuButton");
    layout->addWidget(button);
    connect(button, &QPushButton::clicked, this,
            [this, button] { OpenMenu(button->mapToGlobal(QPoint(0, button->height()))); });
    // A tray that starts after the server (a desktop session still coming
    // up) takes the icon over from the window.
    auto* watch = new QTimer(this);
    connect(watch, &QTimer::timeout, this, [this, watch] {
      if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
      watch->stop();
      tray_->show();
      fallback_->hide();
    });
    watch->start(1000);
  }
  dlg_.busyDisplayChanged = [this] { FollowBusyDisplay(); };
  FollowBusyDisplay();
  if (withTray) tray_->show();
  if (fallback_) fallback_->show();
}

MainWindow::~MainWindow() {
  dlg_.busyDisplayChanged = nullptr;
  delete fallback_;
}

void MainWindow::FollowBusyDisplay() {
  QString title = QString::fromStdString(dlg_.Title());
  QIcon icon = IconFor(dlg_.IconId());
  setWindowTitle(title);
  setWindowIcon(icon);
  if (tray_) tray_->setIcon(icon);
  if (fallback_) {
    fallback_->setWindowTitle(title);
    fallback_->setWindowIcon(icon);
    if (auto* picture = fallback_->findChild<QLabel*>("fallbackIcon")) picture->setPixmap(Picture(dlg_.IconId()));
  }
}

bool MainWindow::OpenMenu(const QPoint& pos) {
  if (menuOpen_) return false;
  CBmpMenu menu(kBandWidth, QPixmap());
  menu.setObjectName("trayMenu");
  for (const MenuItem& item : kMenuItems) menu.AddCommand(item.id, QString::fromUtf8(item.text), Picture(item.picture));
  // The band is drawn at the height the items make, so its name is not
  // squeezed by the stretch.
  menu.SetBand(BandPicture(kBandWidth, menu.sizeHint().height()));
  menuOpen_ = true;
  int chosen = menu.Track(pos);
  menuOpen_ = false;
  if (chosen != 0) OnCommand(chosen);
  return true;
}

void MainWindow::OnCommand(int id) {
  switch (id) {
    case kCmdUsers:
      if (RunUserManagerDialog(this)) dlg_.ReloadAccounts();
      break;
    case kCmdSettings:
      if (RunSystemSettingsDialog(this)) dlg_.ReloadAccounts();
      break;
    case kCmdAbout: {
      CAboutBoxDlg about(this);
      RunModal(about);
      break;
    }
    case kCmdQuit:
      // The menu's quit asks nothing.
      dlg_.StopServer();
      break;
    default: break;
  }
}

void MainWindow::OnCancel() {
  if (ServerFlag("ShowQuitMsg", FlagCompare::IgnoreCase) &&
      platform::ShowMessageBox("Really Quit?", "Question", platform::MsgButtons::YesNo, platform::MsgAnswer::Yes) ==
          platform::MsgAnswer::No) {
    return;
  }
  dlg_.StopServer();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  // Enter is dropped; Escape is the cancel command.
  if (event->key() == Qt::Key_Escape) OnCancel();
  event->accept();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  OnCancel();
}
