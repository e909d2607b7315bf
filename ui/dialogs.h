// The two administration dialogs the tray menu opens. Each runs modally and
// returns true when it ended with its confirm button, so the caller reloads
// the account files.
#pragma once

class QWidget;

bool RunUserManagerDialog(QWidget* parent);
bool RunSystemSettingsDialog(QWidget* parent);
