// Desktop mode: the widget application object and the real message boxes.
#pragma once

#include <QCoreApplication>
#include <memory>
#include <string>

#include "platform/message_box.h"

// Adds a CJK face to the application font when one is installed.
void SetupDesktopFont();

// The message box presenter of the desktop: a real box, modal to the window
// that asks only.
platform::MsgAnswer ShowDesktopMessageBox(const std::string& text, const std::string& caption,
                                          platform::MsgButtons buttons, platform::MsgAnswer default_answer);

// Creates the widget application and installs the desktop presenters.
std::unique_ptr<QCoreApplication> CreateDesktopApplication(int& argc, char** argv);
