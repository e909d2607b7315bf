#include "ui/pictures.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

const QColor kInk(0x24, 0x3b, 0x6b);
const QColor kPaper(0xfb, 0xf6, 0xe9);
const QColor kBusy(0xc8, 0x3a, 0x2a);

// An envelope filling rect, flap drawn down to its middle.
void DrawEnvelope(QPainter& p, QRectF r, QColor paper, QColor ink) {
  p.setPen(QPen(ink, r.width() / 16.0));
  p.setBrush(paper);
  p.drawRect(r);
  QPainterPath flap;
  flap.moveTo(r.topLeft());
  flap.lineTo(r.center().x(), r.top() + r.height() * 0.55);
  flap.lineTo(r.topRight());
  p.setBrush(Qt::NoBrush);
  p.drawPath(flap);
}

// A small bird in flight: two curved wings and a body, in unit size.
void DrawLark(QPainter& p, QPointF at, qreal size, QColor ink) {
  QPainterPath bird;
  bird.moveTo(at + QPointF(-size, -size * 0.1));
  bird.quadTo(at + QPointF(-size * 0.45, -size * 0.7), at);
  bird.quadTo(at + QPointF(size * 0.45, -size * 0.7), at + QPointF(size, -size * 0.1));
  bird.quadTo(at + QPointF(size * 0.4, -size * 0.25), at + QPointF(0, size * 0.25));
  bird.quadTo(at + QPointF(-size * 0.4, -size * 0.25), at + QPointF(-size, -size * 0.1));
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  p.drawPath(bird);
}

QPixmap Canvas(int w, int h, QColor fill = Qt::transparent) {
  QPixmap pm(w, h);
  pm.fill(fill);
  return pm;
}

// The tray icon on a 32 by 32 grid; the painter scales it to other sizes.
void DrawTrayIcon(QPainter& p, bool busy) {
  p.setRenderHint(QPainter::Antialiasing);
  DrawEnvelope(p, QRectF(2, 8, 28, 20), kPaper, kInk);
  DrawLark(p, QPointF(22, 8), 8, busy ? kBusy : kInk);
  if (busy) {
    p.setBrush(kBusy);
    p.drawEllipse(QPointF(7, 24), 4, 4);
  }
}

QPixmap TrayIcon(bool busy) {
  QPixmap pm = Canvas(32, 32);
  QPainter p(&pm);
  DrawTrayIcon(p, busy);
  return pm;
}

// Menu item pictures, 16 by 16: a person (also the user dialog's row icon),
// a gear-like wheel, an i, a door.
QPixmap ItemPicture(int id) {
  QPixmap pm = Canvas(16, 16);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(kInk, 1.5));
  switch (id) {
    case 158:
    case kUserIcon:
      p.setBrush(kInk);
      p.drawEllipse(QPointF(8, 5), 3, 3);
      p.drawChord(QRectF(2, 9, 12, 12), 0, 180 * 16);
      break;
    case 159:
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QPointF(8, 8), 5, 5);
      p.drawEllipse(QPointF(8, 8), 2, 2);
      for (int i = 0; i < 4; ++i) {
        p.save();
        p.translate(8, 8);
        p.rotate(45.0 * i);
        p.drawLine(QPointF(-7, 0), QPointF(7, 0));
        p.restore();
      }
      break;
    case 160:
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QPointF(8, 8), 6.5, 6.5);
      p.drawLine(QPointF(8, 7), QPointF(8, 12));
      p.drawPoint(QPointF(8, 4.5));
      break;
    case 161:
      p.setBrush(kPaper);
      p.drawRect(QRectF(3, 2, 8, 12));
      p.setPen(QPen(kBusy, 1.5));
      p.drawLine(QPointF(8, 8), QPointF(15, 8));
      p.drawLine(QPointF(12, 5), QPointF(15, 8));
      p.drawLine(QPointF(12, 11), QPointF(15, 8));
      break;
  }
  return pm;
}

QPixmap Banner(int w, int h) {
  QPixmap pm = Canvas(w, h, kPaper);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, w, h);
  g.setColorAt(0, kPaper);
  g.setColorAt(1, QColor(0xd9, 0xe4, 0xf5));
  p.fillRect(pm.rect(), g);
  qreal s = h * 0.6;
  DrawEnvelope(p, QRectF(h * 0.2, h * 0.3, s * 1.4, s), kPaper, kInk);
  DrawLark(p, QPointF(h * 0.2 + s * 1.2, h * 0.3), s * 0.35, kInk);
  p.setPen(kInk);
  // The name takes the room right of the envelope, less a margin; a narrow
  // banner gets a smaller face rather than a cut name.
  const QRectF room(h * 0.3 + s * 1.4, 0, w - h * 0.4 - s * 1.4, h);
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(int(h * 0.28));
  const QString name = "Larkpost";
  while (f.pixelSize() > 6 && QFontMetricsF(f).boundingRect(name).width() > room.width()) {
    f.setPixelSize(f.pixelSize() - 1);
  }
  p.setFont(f);
  p.drawText(room, Qt::AlignVCenter | Qt::AlignLeft, name);
  return pm;
}

}  // namespace

// The band beside the menu: a vertical gradient with the name written upwards.
QPixmap BandPicture(int width, int height) {
  QPixmap pm = Canvas(width, height);
  QPainter p(&pm);
  QLinearGradient g(0, 0, 0, height);
  g.setColorAt(0, kInk.lighter(160));
  g.setColorAt(1, kInk);
  p.fillRect(pm.rect(), g);
  // The name runs upwards from the bottom in the largest face whose inked
  // letters fit across the band with two pixels to spare each side and
  // whose length fits the band's height less a margin.
  const QString name = "Larkpost";
  const qreal margin = width / 4.0;
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(width);
  auto ink = [&] { return QFontMetricsF(f).tightBoundingRect(name); };
  while (f.pixelSize() > 6 && (ink().height() > width - 4 || ink().width() > height - 2 * margin)) {
    f.setPixelSize(f.pixelSize() - 1);
  }
  const QRectF letters = ink();
  p.setFont(f);
  p.setPen(Qt::white);
  // Turned a quarter left, the letters' tops face the left edge: the
  // baseline goes where it centres the ink across the band.
  p.translate((width - letters.height()) / 2.0 - letters.top(), height - margin + letters.left());
  p.rotate(-90);
  p.drawText(QPointF(0, 0), name);
  return pm;
}

QPixmap Picture(int id) {
  switch (id) {
    case 128: return TrayIcon(false);
    case 139: return TrayIcon(true);
    case 158:
    case 159:
    case 160:
    case 161:
    case kUserIcon: return ItemPicture(id);
    case kMenuBand: return BandPicture(20, 160);
    case kAboutPicture: return Banner(240, 60);
    case kSplashPicture: return Banner(300, 134);
    default: return QPixmap();
  }
}

QIcon IconFor(int id) { return QIcon(Picture(id)); }

QImage IconImage(int id, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  if (id != 128 && id != 139) return image;
  QPainter p(&image);
  p.scale(size / 32.0, size / 32.0);
  DrawTrayIcon(p, id == 139);
  return image;
}
