#include "reception/accounts.h"

int RunAddUser(const std::string&, const std::string&) { return 1; }
int RunHashPassword() { return 1; }
