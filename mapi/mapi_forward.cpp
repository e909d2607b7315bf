#include "mapi/mapi_forward.h"

// The gateway binding is loaded at run time; until it is there the queue
// file stays in cmcqueue/ for it.
void ForwardToMapi(ServerContext&, const std::string&) {}
