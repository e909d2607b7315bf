// The whole program behind main(): the desktop layer above hands in how to
// make its application object, so this layer never names a widget.
#pragma once

#include <QCoreApplication>
#include <functional>
#include <memory>

using DesktopFactory = std::function<std::unique_ptr<QCoreApplication>(int& argc, char** argv)>;

// Runs the command line; without a factory the server is always headless.
int ServerMain(int argc, char** argv, const DesktopFactory& desktop_factory);
