#include "ui/desktop.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <algorithm>
#include <utility>

#include "app/server_app.h"
#include "platform/message_box.h"
#include "ui/main_window.h"
#include "ui/modal.h"
#include "ui/splash_dlg.h"

namespace {

// The buttons speak the language of the box's own text: a Chinese text gets
// Chinese buttons, an English one (the quit question, the library's load
// errors) keeps the toolkit's English. The server's Chinese texts are the
// only ones with characters beyond ASCII.
void LabelButtonsInTextLanguage(QMessageBox& box, const std::string& text) {
  const bool chinese =
      std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (!chinese) return;
  const std::pair<QMessageBox::StandardButton, const char*> labels[] = {
      {QMessageBox::Ok, "确定"}, {QMessageBox::Cancel, "取消"}, {QMessageBox::Yes, "是"}, {QMessageBox::No, "否"}};
  for (const auto& [which, label] : labels) {
    if (QAbstractButton* button = box.button(which)) button->setText(QString::fromUtf8(label));
  }
}

}  // namespace

platform::MsgAnswer ShowDesktopMessageBox(const std::string& text, const std::string& caption,
                                          platform::MsgButtons buttons, platform::MsgAnswer) {
  QMessageBox::StandardButtons standard = QMessageBox::Ok;
  if (buttons == platform::MsgButtons::OkCancel) standard = QMessageBox::Ok | QMessageBox::Cancel;
  if (buttons == platform::MsgButtons::YesNo) standard = QMessageBox::Yes | QMessageBox::No;
  // Owned by the window that asks (a dialog, when one is open), and modal
  // to that one only.
  QMessageBox box(QMessageBox::Information, QString::fromStdString(caption), QString::fromStdString(text), standard,
                  QApplication::activeModalWidget());
  LabelButtonsInTextLanguage(box, text);
  switch (RunModal(box)) {
    case QMessageBox::Cancel: return platform::MsgAnswer::Cancel;
    case QMessageBox::Yes: return platform::MsgAnswer::Yes;
    case QMessageBox::No: return platform::MsgAnswer::No;
    default: return platform::MsgAnswer::Ok;
  }
}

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
  platform::SetMessageBoxPresenter(ShowDesktopMessageBox);
  SetDesktopHooks({[] {
                     CSplashDlg splash;
                     splash.exec();
                   },
                   [](CServerDlg& dlg) -> std::shared_ptr<void> {
                     return std::make_shared<MainWindow>(dlg, QSystemTrayIcon::isSystemTrayAvailable());
                   }});
  return app;
}
