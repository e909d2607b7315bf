// Process entry: the program with its desktop front end.
#include "app/server_main.h"
#include "ui/desktop.h"

int main(int argc, char** argv) { return ServerMain(argc, argv, CreateDesktopApplication); }
