#include "ui/desktop.h"

#include <QApplication>
#include <QMessageBox>

#include "platform/message_box.h"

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

std::unique_ptr<QCoreApplication> CreateDesktopApplication(int& argc, char** argv) {
  auto app = std::make_unique<QApplication>(argc, argv);
  platform::SetMessageBoxPresenter(ShowQtMessageBox);
  return app;
}
