#include "ui/user_manager_dlg.h"

#include <QApplication>
#include <QEventLoop>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/password_hash.h"
#include "core/user_file.h"
#include "platform/ascii.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "ui/pictures.h"

namespace {

// A new password's hash costs tens of milliseconds on purpose: it is made
// on a thread of its own while the event loop goes on serving every
// connection; the dialog takes no input meanwhile.
std::string HashWhileServing(QWidget* dialog, const std::string& password) {
  dialog->setEnabled(false);
  QEventLoop loop;
  std::string hash;
  std::thread worker([&] {
    hash = MakePasswordHash(password);
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
  dialog->setEnabled(true);
  return hash;
}

constexpr int kRowRecordRole = Qt::UserRole;  // the kept comment

// A list control kept in ascending order of its first column, letter case
// ignored, as the accounts are listed and saved.
class UserItem : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;
  bool operator<(const QTreeWidgetItem& other) const override {
    const int order = text(0).compare(other.text(0), Qt::CaseInsensitive);
    return order != 0 ? order < 0 : text(0) < other.text(0);
  }
};

std::string Bytes(const QString& text) { return text.toStdString(); }
QString Text(const std::string& bytes) { return QString::fromStdString(bytes); }

// Cuts to at most `limit` characters, as typed in the box.
QString Cut(const QString& text, qsizetype limit) { return text.left(limit); }

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  return QString::compare(Text(a), Text(b), Qt::CaseInsensitive) == 0;
}

// The accounts as the loader reads them: one per ended line, the name in the
// case stored. A last line without line end is not read.
std::vector<UserRecord> ReadAccounts() {
  std::ifstream in(kUserFileName, std::ios::binary);
  std::vector<UserRecord> users;
  std::string line;
  while (in && std::getline(in, line)) {
    if (in.eof()) break;  // no line end: the loader leaves it
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto user = ParseUserLine(line)) users.push_back(*user);
  }
  return users;
}

}  // namespace

CUserManagerDlg::CUserManagerDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("用户管理"));
  setWindowIcon(QApplication::windowIcon());

  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("list1000"));
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setHeaderLabels({QStringLiteral("用户名"), QStringLiteral("密码"), QStringLiteral("注释")});
  list_->setColumnWidth(0, 80);
  list_->setColumnWidth(1, 80);
  list_->setColumnWidth(2, 130);
  list_->setIconSize(QSize(16, 16));
  list_->setSortingEnabled(true);
  list_->sortByColumn(0, Qt::AscendingOrder);
  list_->header()->setSectionsClickable(false);  // the order is fixed, not the user's

  name_ = new QLineEdit(this);
  password_ = new QLineEdit(this);
  password_->setEchoMode(QLineEdit::Password);
  comment_ = new QLineEdit(this);
  add_ = new QPushButton(QStringLiteral("添加"), this);
  change_ = new QPushButton(QStringLiteral("修改"), this);
  delete_ = new QPushButton(QStringLiteral("删除"), this);
  ok_ = new QPushButton(QStringLiteral("确 定"), this);
  ok_->setDefault(true);
  quit_ = new QPushButton(QStringLiteral("退 出"), this);

  auto* boxes = new QGridLayout;
  boxes->addWidget(new QLabel(QStringLiteral("用户名:"), this), 0, 0);
  boxes->addWidget(name_, 0, 1);
  boxes->addWidget(new QLabel(QStringLiteral("密  码:"), this), 1, 0);
  boxes->addWidget(password_, 1, 1);
  boxes->addWidget(new QLabel(QStringLiteral("注  释:"), this), 2, 0);
  boxes->addWidget(comment_, 2, 1);
  auto* edits = new QHBoxLayout;
  edits->addWidget(add_);
  edits->addWidget(change_);
  edits->addWidget(delete_);
  auto* ends = new QHBoxLayout;
  ends->addStretch();
  ends->addWidget(ok_);
  ends->addWidget(quit_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_);
  layout->addLayout(boxes);
  layout->addLayout(edits);
  layout->addLayout(ends);
  resize(420, 460);

  connect(list_, &QTreeWidget::itemSelectionChanged, this, &CUserManagerDlg::ShowSelected);
  connect(list_, &QTreeWidget::itemClicked, this, &CUserManagerDlg::ShowSelected);
  connect(add_, &QPushButton::clicked, this, &CUserManagerDlg::OnAdd);
  connect(change_, &QPushButton::clicked, this, &CUserManagerDlg::OnChange);
  connect(delete_, &QPushButton::clicked, this, &CUserManagerDlg::OnDelete);
  connect(ok_, &QPushButton::clicked, this, &CUserManagerDlg::OnSave);
  connect(quit_, &QPushButton::clicked, this, &QDialog::reject);

  Fill();
}

std::vector<UserRecord> CUserManagerDlg::Rows() const {
  std::vector<UserRecord> rows;
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = list_->topLevelItem(i);
    rows.push_back({Bytes(item->text(2)), Bytes(item->text(0)), Bytes(item->text(1)),
                    Bytes(item->data(0, kRowRecordRole).toString())});
  }
  return rows;
}

void CUserManagerDlg::Fill() {
  for (const UserRecord& user : ReadAccounts()) {
    InsertRow(user);
    opened_names_.push_back(user.userName);
  }
}

void CUserManagerDlg::InsertRow(const UserRecord& user) {
  auto* item = new UserItem({Text(user.userName), Text(user.passwordHash), Text(user.flags)});
  item->setIcon(0, IconFor(kUserIcon));
  item->setData(0, kRowRecordRole, Text(user.comment));
  list_->addTopLevelItem(item);
}

void CUserManagerDlg::ShowSelected() {
  const QList<QTreeWidgetItem*> selected = list_->selectedItems();
  password_->clear();
  if (selected.isEmpty()) {
    name_->clear();
    comment_->clear();
    return;
  }
  name_->setText(selected.front()->text(0));
  comment_->setText(selected.front()->text(2));
}

void CUserManagerDlg::Tell(const char* text) {
  const QString caption = QApplication::applicationDisplayName();
  platform::ShowMessageBox(text, Bytes(caption), platform::MsgButtons::Ok, platform::MsgAnswer::Ok);
}

void CUserManagerDlg::OnAdd() {
  QString name = name_->text();
  QString password = password_->text();
  QString flags = comment_->text();
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    if (list_->topLevelItem(i)->text(0) == name) return Tell("系统已有此用户!");  // case counts
  }
  if (name.isEmpty()) return Tell("请输入用户名!");
  if (password.isEmpty()) return Tell("请输入密码!");
  name = Cut(name, 255);
  password = Cut(password, 200);
  flags = Cut(flags, 255);
  InsertRow({Bytes(flags), Bytes(name), HashWhileServing(this, Bytes(password)), ""});
  name_->setText(name);
  password_->setText(password);
  comment_->setText(flags);
}

void CUserManagerDlg::OnChange() {
  const QList<QTreeWidgetItem*> selected = list_->selectedItems();
  if (selected.isEmpty()) return;
  const QString name = name_->text();
  const QString password = password_->text();
  const QString flags = comment_->text();
  if (name.isEmpty()) return Tell("请输入用户名!");
  QTreeWidgetItem* item = selected.front();
  item->setText(0, name);
  if (!password.isEmpty()) item->setText(1, Text(HashWhileServing(this, Bytes(password))));
  item->setText(2, flags);
  // A changed name may move the row; the boxes show what was typed.
  name_->setText(name);
  password_->setText(password);
  comment_->setText(flags);
}

void CUserManagerDlg::OnDelete() {
  const QList<QTreeWidgetItem*> selected = list_->selectedItems();
  if (!selected.isEmpty()) delete selected.front();
}

void CUserManagerDlg::OnSave() {
  const std::vector<UserRecord> rows = Rows();
  std::vector<std::string> owned = opened_names_;
  for (const UserRecord& row : rows) owned.push_back(row.userName);
  const auto is_owned = [&owned](const UserFileLine& line) {
    return line.account && std::any_of(owned.begin(), owned.end(), [&line](const std::string& name) {
             return SameNameIgnoringCase(name, line.account->userName);
           });
  };
  // The list replaces the lines of every account it held or holds (names
  // ignoring case), in its sorted order, where the first of them stood;
  // comment lines and accounts another writer added meanwhile stay put.
  // This runs on the window thread: the lock is held only by other short
  // rewrites, and the atomic write's fsync is a few small files on an
  // explicit confirm.
  const UserFileEditResult result = EditUserFile([&](UserFileLines& lines) {
    const auto first = std::find_if(lines.begin(), lines.end(), is_owned);
    const auto at = std::distance(lines.begin(), first);
    lines.erase(std::remove_if(lines.begin(), lines.end(), is_owned), lines.end());
    UserFileLines mine;
    for (const UserRecord& row : rows) mine.push_back(MakeUserLine(row));
    lines.insert(lines.begin() + std::min<std::ptrdiff_t>(at, std::ssize(lines)), mine.begin(), mine.end());
    return true;
  });
  if (result == UserFileEditResult::Written || result == UserFileEditResult::Unchanged) {
    platform::MakeFolder("mail");
    for (const UserRecord& row : rows) {
      // The server finds a mailbox under its lower-case name (names match
      // ignoring case), so that is the folder made. An existing folder is
      // left alone; a failure is not reported.
      if (IsPlainFolderName(row.userName)) platform::MakeFolder("mail/" + platform::ToLowerAscii(row.userName));
    }
  } else {
    Tell("不能保存到用户文件中!");
  }
  accept();
}
