// The desktop's modal dialogs, as the main window opens them from the tray
// menu. Each returns true when the dialog ended with its confirm button.
#pragma once

class QWidget;

bool RunUserManagerDialog(QWidget* parent);
bool RunSystemSettingsDialog(QWidget* parent);
