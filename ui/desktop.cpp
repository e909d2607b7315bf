#include "ui/desktop.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QSystemTrayIcon>
#include <QMessageBox>

#include "app/server_app.h"
#include "platform/message_box.h"
#include "ui/main_window.h"
#include "ui/splash_dlg.h"

namespace {

platform::MsgAnswer ShowQtMessageBox(const std::string& text, const std::string& caption,
                                     platform::MsgButtons buttons, platform::MsgAnswer) {
  QMessageBox::StandardButtons standard = QMessageBox::Ok;
  if (buttons == platform::MsgButtons::OkCancel) standard = QMessageBox::Ok | QMessageBox::Cancel;
  if (buttons == platform::MsgButtons::YesNo) standard = QMessageBox::Yes | QMessageBox::No;
  QMessageBox box(QMessageBox::Information, QString::fromStdString(caption), QString::fromStdString(text),
                  standard);
  switch (box.exec()) {
    case QMessageBox::Cancel: return platform::MsgAnswer::Cancel;
    case QMessageBox::Yes: return platform::MsgAnswer::Yes;
    case QMessageBox::No: return platform::MsgAnswer::No;
    default: return platform::MsgAnswer::Ok;
  }
}

}  // namespace

void SetupDesktopFont() {
  // The Chinese texts need a CJK face; add it behind the default one so
  // Latin text keeps the usual look.
  for (const char* family : {"WenQuanYi Micro Hei", "Noto Sans CJK SC", "AR PL UMing CN"}) {
    if (!QFontDatabase::hasFamily(family)) continue;
    QFont font = QApplication::font();
    font.setFamilies({font.family(), family});
    QApplication::setFont(font);
    return;
  }
}

std::unique_ptr<QCoreApplication> CreateDesktopApplication(int& argc, char** argv) {
  auto app = std::make_unique<QApplication>(argc, argv);
  // The windows come and go; only the server's own end stops the loop.
  QApplication::setQuitOnLastWindowClosed(false);
  SetupDesktopFont();
  platform::SetMessageBoxPresenter(ShowQtMessageBox);
  SetDesktopHooks({[] {
                     CSplashDlg splash;
                     splash.exec();
                   },
                   [](CServerDlg& dlg) -> std::shared_ptr<void> {
                     return std::make_shared<MainWindow>(dlg, QSystemTrayIcon::isSystemTrayAvailable());
                   }});
  return app;
}
