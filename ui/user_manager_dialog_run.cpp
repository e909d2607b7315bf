/*
 * Runs the account window modally; true means confirmed, not necessarily saved.
 */
#include "ui/dialogs.h"
#include "ui/modal.h"
#include "ui/user_manager_dlg.h"

bool RunUserManagerDialog(QWidget* parent) {
  CUserManagerDlg dialog(parent);
  return RunModal(dialog) == QDialog::Accepted;
}
