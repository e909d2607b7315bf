// The about window: the banner picture and the program's description.
#pragma once

#include <QDialog>
#include <QString>

class CAboutBoxDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutBoxDlg(QWidget* parent = nullptr);
  // The text shown, lines ending with CR LF.
  static QString AboutText();
};
