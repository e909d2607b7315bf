#include "relay/relay_queue.h"

void ScanSpool(CServerDlg&) {}
