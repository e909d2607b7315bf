// The desktop side of the main window object: a hidden widget that follows
// its title and icon, the tray icon with its bitmap menu (or a small window
// offering the same menu when no tray is available), and the four commands.
#pragma once

#include <QPoint>
#include <QWidget>

class CServerDlg;
class QSystemTrayIcon;

inline constexpr int kCmdUsers = 32771;
inline constexpr int kCmdSettings = 32772;
inline constexpr int kCmdAbout = 32773;
inline constexpr int kCmdQuit = 32774;

class MainWindow : public QWidget {
 public:
  // withTray false forces the fallback window (tests; no tray available).
  MainWindow(CServerDlg& dlg, bool withTray);
  ~MainWindow() override;

  // Opens the tray menu at pos and runs the chosen command; does nothing
  // while the menu is already showing. False when it did nothing.
  bool OpenMenu(const QPoint& pos);
  void OnCommand(int id);
  // Escape, the close box: the quit question when asked for, then the end.
  void OnCancel();
  bool MenuOpen() const { return menuOpen_; }
  QSystemTrayIcon* Tray() const { return tray_; }
  QWidget* Fallback() const { return fallback_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FollowBusyDisplay();

  CServerDlg& dlg_;
  QSystemTrayIcon* tray_ = nullptr;
  QWidget* fallback_ = nullptr;
  bool menuOpen_ = false;
};
