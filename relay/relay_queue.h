// The relay queue of spooled messages with remote recipients, and the
// startup scan that rebuilds it from the spool folder.
#pragma once

class CServerDlg;

// Queues the messages an earlier run left in the spool.
void ScanSpool(CServerDlg& dlg);
