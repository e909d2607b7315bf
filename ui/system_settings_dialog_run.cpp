#include "ui/dialogs.h"
#include "ui/system_settings_dlg.h"

bool RunSystemSettingsDialog(QWidget* parent) {
  CSystemSettingsDlg dialog(parent);
  return dialog.exec() == QDialog::Accepted;
}
