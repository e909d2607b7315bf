// The user management window: lists, adds, changes and deletes the accounts
// of popusers.ini in its own copy, and on its confirm button writes them back
// through the locked rewrite, so lines other writers added meanwhile stay.
#pragma once

#include <QDialog>

#include <string>
#include <vector>

#include "core/account_tables.h"

class QLineEdit;
class QPushButton;
class QTreeWidget;

class CUserManagerDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CUserManagerDlg(QWidget* parent = nullptr);

  QTreeWidget* List() const { return list_; }
  QLineEdit* NameBox() const { return name_; }
  QLineEdit* PasswordBox() const { return password_; }
  QLineEdit* CommentBox() const { return comment_; }
  QPushButton* AddButton() const { return add_; }
  QPushButton* ChangeButton() const { return change_; }
  QPushButton* DeleteButton() const { return delete_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* QuitButton() const { return quit_; }

  // The rows in list order: name, hash, flags, kept comment.
  std::vector<UserRecord> Rows() const;

 private:
  void Fill();
  void InsertRow(const UserRecord& user);
  void ShowSelected();
  void OnAdd();
  void OnChange();
  void OnDelete();
  void OnSave();
  void Tell(const char* text);

  QTreeWidget* list_;
  QLineEdit* name_;
  QLineEdit* password_;
  QLineEdit* comment_;
  QPushButton* add_;
  QPushButton* change_;
  QPushButton* delete_;
  QPushButton* ok_;
  QPushButton* quit_;
  // Every name the list held at opening: their lines in the file are the
  // ones this window owns and rewrites.
  std::vector<std::string> opened_names_;
};
