// Modal windows that leave the tray alone. Each one blocks only the window
// that opened it (and that window's own parents), never the tray icon or the
// no-tray window, so the tray menu still opens while one is showing.
#pragma once

class QDialog;

// Runs dialog in its own nested loop, modal to its parent window only;
// returns the dialog's result code.
int RunModal(QDialog& dialog);
