#include "reception/new_mail.h"

#include "core/server_dlg.h"

void ProcessNewMail(CServerDlg&, const std::string&) {}
void DeliverLocal(CServerDlg&, const std::string&, const std::string&, const std::string&) {}
