/*
 * Shows a borderless picture window that a one-shot timer, started on show, closes with Accepted;
 * until then key presses and close requests are swallowed.
 */
#include "ui/splash_dlg.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/pictures.h"

CSplashDlg::CSplashDlg(QWidget* parent) : QDialog(parent, Qt::SplashScreen | Qt::FramelessWindowHint) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* picture = new QLabel(this);
  picture->setPixmap(Picture(kSplashPicture));
  layout->addWidget(picture);
  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  timer_->setInterval(kSplashMs);
  connect(timer_, &QTimer::timeout, this, [this] {
    // Set before closing, so closeEvent no longer refuses.
    done_ = true;
    // Calls done() directly because accept() is overridden to do nothing.
    done(QDialog::Accepted);
  });
}

int CSplashDlg::Interval() const { return timer_->interval(); }

void CSplashDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Showing again neither restarts a running countdown nor begins a second one.
  if (!timer_->isActive() && !done_) timer_->start();
}

void CSplashDlg::keyPressEvent(QKeyEvent* event) { event->accept(); }

void CSplashDlg::closeEvent(QCloseEvent* event) {
  if (!done_) event->ignore();
}
