// A popup menu drawn beside a band picture stretched to the menu's height.
#pragma once

#include <QMenu>
#include <QPixmap>

class CBmpMenu : public QMenu {
  Q_OBJECT

 public:
  CBmpMenu(int bandWidth, const QPixmap& band, QWidget* parent = nullptr);
  // Shows the menu modally at pos; the chosen item's command id, 0 when dismissed.
  int Track(const QPoint& pos);
  QAction* AddCommand(int id, const QString& text, const QPixmap& picture);
  int BandWidth() const { return bandWidth_; }
  // A null band gives a menu without band.
  void SetBand(const QPixmap& band);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int bandWidth_;
  QPixmap band_;
};
