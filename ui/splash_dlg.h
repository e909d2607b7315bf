// The splash window: the banner for three seconds before the server starts.
// No key closes it early.
#pragma once

#include <QDialog>

inline constexpr int kSplashMs = 3000;

class QTimer;

class CSplashDlg : public QDialog {
 public:
  explicit CSplashDlg(QWidget* parent = nullptr);
  int Interval() const;

  void accept() override {}
  void reject() override {}

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QTimer* timer_;
  bool done_ = false;
};
