/*
 * Runs the settings window modally; OK gives true even if saving failed.
 */
#include "ui/dialogs.h"
#include "ui/modal.h"
#include "ui/system_settings_dlg.h"

bool RunSystemSettingsDialog(QWidget* parent) {
  CSystemSettingsDlg dialog(parent);
  return RunModal(dialog) == QDialog::Accepted;
}
