#include "ui/system_settings_dlg.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/atomic_file.h"
#include "platform/message_box.h"
#include "platform/text_file.h"
#include "reception/accounts.h"

namespace {

constexpr const char* kDomainFile = "domain.ini";
// The file has always been read with a 255-byte fgets buffer: a longer line
// arrives in pieces, each taken as a line of its own.
constexpr std::size_t kMaxLineChars = 254;
constexpr const char* kAppTitle = "Larkpost";

}  // namespace

std::string ReadShownHostName() {
  platform::TextFile file;
  if (!file.Open(kDomainFile, platform::FileMode::Read)) return kDefaultHostName;
  std::string host;
  std::string line;
  // A read that reaches the end of the file is not used, so a last line
  // without line end never counts; each line loses its last character, which
  // is the LF except for the pieces of an overlong line.
  while (file.ReadLine(line, kMaxLineChars) && !file.AtEof()) host = line.substr(0, line.size() - 1);
  file.Close();
  return host;
}

bool WriteHostNameFile(const std::string& host) {
  // Replaced whole, so the reload that follows never reads half a file. This
  // fsyncs on the window thread: one small file on an explicit confirm.
  return platform::WriteFileAtomically(kDomainFile, 0644, platform::Placement::Replace,
                                       platform::TextModeBytes(host + "\n")) == platform::WriteResult::Written;
}

CSystemSettingsDlg::CSystemSettingsDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("系统设置"));
  // The application icon, which the desktop sets from icon 128.
  setWindowIcon(QApplication::windowIcon());

  auto* heading = new QLabel(QStringLiteral("主机名:"), this);
  auto* at = new QLabel(QStringLiteral("xxx@"), this);
  hostName_ = new QLineEdit(this);
  hostName_->setObjectName(QStringLiteral("hostName"));
  at->setBuddy(hostName_);
  ok_ = new QPushButton(QStringLiteral("确 定"), this);
  ok_->setObjectName(QStringLiteral("ok"));
  ok_->setDefault(true);
  exit_ = new QPushButton(QStringLiteral("退 出"), this);
  exit_->setObjectName(QStringLiteral("exit"));

  auto* address = new QHBoxLayout;
  address->addWidget(at);
  address->addWidget(hostName_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  buttons->addWidget(exit_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading);
  layout->addLayout(address);
  layout->addStretch(1);
  layout->addLayout(buttons);
  // 187 x 82 dialog units of an 8 pt dialog font.
  resize(281, 133);

  hostName_->setText(QString::fromStdString(ReadShownHostName()));
  connect(ok_, &QPushButton::clicked, this, &CSystemSettingsDlg::OnOk);
  // Escape and the close box reject as well; neither writes.
  connect(exit_, &QPushButton::clicked, this, &QDialog::reject);
}

void CSystemSettingsDlg::OnOk() {
  if (!WriteHostNameFile(hostName_->text().toStdString())) {
    platform::ShowMessageBox("保存到 domain.ini 文件时失败!", kAppTitle, platform::MsgButtons::Ok,
                             platform::MsgAnswer::Ok);
  }
  // OK either way: the reload that follows then reads the old file.
  accept();
}
