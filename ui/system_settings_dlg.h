// The system settings window: sets the one host name the server accepts mail
// for as local, the content of domain.ini. The file's read and write are plain
// functions beside the widget so they can be checked on their own.
#pragma once

#include <QDialog>
#include <string>

class QLineEdit;
class QPushButton;

// The host name the window shows: the last complete line of domain.ini with
// its last character cut, "" for a file without one, "system.mail" when the
// file cannot be opened.
std::string ReadShownHostName();

// Replaces domain.ini with the one line host + "\n" in text mode (so CR LF
// on disk), whole or not at all. False when it could not be written.
bool WriteHostNameFile(const std::string& host);

class CSystemSettingsDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CSystemSettingsDlg(QWidget* parent = nullptr);

  QLineEdit* HostNameEdit() const { return hostName_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* ExitButton() const { return exit_; }

 private:
  void OnOk();

  QLineEdit* hostName_;
  QPushButton* ok_;
  QPushButton* exit_;
};
