// The desktop's two modal dialogs, as the tray menu opens them. Each returns
// true when the dialog ended with its confirm button, so the caller reloads
// the accounts.
#pragma once

class QWidget;

bool RunSystemSettingsDialog(QWidget* parent);
