#include "ui/modal.h"

#include <QDialog>

int RunModal(QDialog& dialog) {
  // exec() makes a dialog without a modality modal to the whole
  // application, which also swallows the clicks on the tray icon.
  dialog.setWindowModality(Qt::WindowModal);
  return dialog.exec();
}
