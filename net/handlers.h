// Handlers of received data, one per service. Each reads once from the socket,
// answers, updates the record at the index and may end the connection.
#pragma once

class CServerDlg;
class CClientSocket;

void ProcessPop3Read(CServerDlg& dlg, CClientSocket* socket, int index);
void ProcessSmtpRead(CServerDlg& dlg, CClientSocket* socket, int index);
void ProcessTelnetRead(CServerDlg& dlg, CClientSocket* socket, int index);
void ProcessWebMailRead(CServerDlg& dlg, CClientSocket* socket, int index);
