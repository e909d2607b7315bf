// Desktop mode: the widget application object and the real message boxes.
#pragma once

#include <QCoreApplication>
#include <memory>

// Creates the widget application and installs the desktop presenters.
std::unique_ptr<QCoreApplication> CreateDesktopApplication(int& argc, char** argv);
