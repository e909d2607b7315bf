// Desktop mode: the widget application object and the real message boxes.
#pragma once

#include <QCoreApplication>
#include <memory>

// Adds a CJK face to the application font when one is installed.
void SetupDesktopFont();

// Creates the widget application and installs the desktop presenters.
std::unique_ptr<QCoreApplication> CreateDesktopApplication(int& argc, char** argv);
