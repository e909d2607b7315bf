/*
 * Draws a popup menu with a picture down its left side: SetBand reserves the strip as a margin,
 * and paintEvent stretches the picture over it once the menu has painted itself.
 */
#include "ui/bmp_menu.h"

#include <QPainter>

CBmpMenu::CBmpMenu(int bandWidth, const QPixmap& band, QWidget* parent) : QMenu(parent), bandWidth_(bandWidth) {
  SetBand(band);
}

void CBmpMenu::SetBand(const QPixmap& band) {
  band_ = band;
  // The items keep clear of the band; without a picture the menu has no band.
  setContentsMargins(band_.isNull() ? 0 : bandWidth_, 0, 0, 0);
}

QAction* CBmpMenu::AddCommand(int id, const QString& text, const QPixmap& picture) {
  QAction* action = addAction(picture.isNull() ? QIcon() : QIcon(picture), text);
  action->setData(id);
  return action;
}

// Id 0 is taken by dismissal, so commands need nonzero ids.
int CBmpMenu::Track(const QPoint& pos) {
  QAction* chosen = exec(pos);
  return chosen ? chosen->data().toInt() : 0;
}

void CBmpMenu::paintEvent(QPaintEvent* event) {
  QMenu::paintEvent(event);
  if (band_.isNull()) return;
  QPainter p(this);
  p.drawPixmap(QRect(0, 0, bandWidth_, height()), band_);
}
