// Placeholders until the administration dialogs are built: nothing confirmed.
#include "ui/dialogs.h"

bool RunUserManagerDialog(QWidget*) { return false; }
bool RunSystemSettingsDialog(QWidget*) { return false; }
