#include "ui/dialogs.h"
#include "ui/user_manager_dlg.h"

bool RunUserManagerDialog(QWidget* parent) {
  CUserManagerDlg dialog(parent);
  return dialog.exec() == QDialog::Accepted;
}
