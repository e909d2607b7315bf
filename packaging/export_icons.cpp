// Build-time tool: writes the program's idle icon, drawn by the same code as
// the tray's, as PNG files in the icon theme's layout:
//   export_icons OUTDIR SIZE...  ->  OUTDIR/<SIZE>x<SIZE>/apps/larkpost.png
#include <QDir>
#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/pictures.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTDIR SIZE...\n", argv[0]);
    return 2;
  }
  // Painting on a QImage needs no display nor application object: the tool
  // runs at build time anywhere.
  const QString out = QString::fromLocal8Bit(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size < 1 || size > 1024) {
      std::fprintf(stderr, "export_icons: '%s' is not a size\n", argv[i]);
      return 2;
    }
    const QString folder = QString("%1/%2x%2/apps").arg(out).arg(size);
    const QString file = folder + "/larkpost.png";
    if (!QDir().mkpath(folder) || !IconImage(128, size).save(file, "PNG")) {
      std::fprintf(stderr, "export_icons: cannot write %s\n", qPrintable(file));
      return 1;
    }
  }
  return 0;
}
