// Hand-off of a complete MAPI queue file (cmcqueue/<data file name>) to the
// CMC gateway: one worker thread logs on, converts, sends, removes the file
// when the send succeeded, logs the outcome and logs off, one file at a
// time, so the window thread never waits for the CMC library and the
// library is only ever called from that one thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/server_context.h"
#include "mapi/cmc.h"
#include "mapi/queue_retry.h"

class CmcLibrary;

// Queues the name for the process's gateway; returns at once.
void ForwardToMapi(ServerContext& server, const std::string& data_file_name);
// The server is going: the gateway logs nothing more through it, and names
// still queued stay in cmcqueue/. Window thread; waits for no CMC call.
void StopMapiForwarding();
// The accounts were reloaded: the files that stayed in cmcqueue/ and are
// due are tried again, on the gateway's thread. Returns at once.
void RetryMapiQueue(ServerContext& server);

// The three library calls a forward makes (a test passes stand-ins).
struct CmcCalls {
  std::function<CMC_return_code(const std::string& user, const std::string& password)> logon;
  std::function<CMC_return_code(CMC_message* message)> send;
  std::function<CMC_return_code()> logoff;
};
CmcCalls LibraryCalls(CmcLibrary& library);

// One forward, on the calling thread; true when the file was sent (and is
// gone).
bool ForwardQueueFile(const std::function<void(const std::string&)>& log, const CmcCalls& cmc, const std::string& name);

// The worker thread and its queue of names.
class MapiGateway {
 public:
  MapiGateway(ServerContext& server, CmcCalls cmc);
  // Forwards what is still queued, then ends the thread.
  ~MapiGateway();
  MapiGateway(const MapiGateway&) = delete;
  MapiGateway& operator=(const MapiGateway&) = delete;

  void Queue(const std::string& name);
  // A look at the files that stay, after the names queued before it.
  void Retry(MapiForwardTable table);
  void Detach();
  // Until nothing is queued or being forwarded.
  void WaitIdle();

 private:
  void Run();
  void Log(const std::string& text);
  bool Forward(const std::string& name);
  void RetryStayingFiles(MapiForwardTable table);

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<std::string> names_;
  std::optional<MapiForwardTable> retry_;  // a look at cmcqueue/ is due
  QueueRetries retries_;                    // the gateway's thread only
  bool busy_ = false;
  bool ending_ = false;
  ServerContext* server_;
  CmcCalls cmc_;
  std::thread thread_;  // last: starts once the rest is ready
};
