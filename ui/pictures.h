// The program's pictures, drawn by code at first use (no image plug-in
// needed): icons 128 (idle) and 139 (busy), the menu item bitmaps 158-161,
// the menu band 162, the about picture 151, the splash 173 and the user
// dialog's row icon 130.
#pragma once

#include <QIcon>
#include <QImage>
#include <QPixmap>

inline constexpr int kAboutPicture = 151;
inline constexpr int kMenuBand = 162;
inline constexpr int kSplashPicture = 173;
inline constexpr int kUserIcon = 130;

// An empty pixmap for an id we do not draw.
QPixmap Picture(int id);
QIcon IconFor(int id);
// The menu band (bitmap 162) drawn at width by height pixels, so that a menu
// stretching it to its own height leaves the name undistorted.
QPixmap BandPicture(int width, int height);
// Icon 128 or 139 drawn afresh at size by size pixels (not scaled from the
// 32-pixel picture), for the desktop's icon theme files.
QImage IconImage(int id, int size);
