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
#include <string>
#include <thread>

#include "core/server_context.h"
#include "mapi/cmc.h"

class CmcLibrary;

// Queues the name for the process's gateway; returns at once.
void ForwardToMapi(ServerContext& server, const std::string& data_file_name);
// The server is going: the gateway logs nothing more through it, and names
// still queued stay in cmcqueue/. Window thread; waits for no CMC call.
void StopMapiForwarding();

// The three library calls a forward makes (a test passes stand-ins).
struct CmcCalls {
  std::function<CMC_return_code(const std::string& user, const std::string& password)> logon;
  std::function<CMC_return_code(CMC_message* message)> send;
  std::function<CMC_return_code()> logoff;
};
CmcCalls LibraryCalls(CmcLibrary& library);

// One forward, on the calling thread.
void ForwardQueueFile(const std::function<void(const std::string&)>& log, const CmcCalls& cmc, const std::string& name);

// The worker thread and its queue of names.
class MapiGateway {
 public:
  MapiGateway(ServerContext& server, CmcCalls cmc);
  // Forwards what is still queued, then ends the thread.
  ~MapiGateway();
  MapiGateway(const MapiGateway&) = delete;
  MapiGateway& operator=(const MapiGateway&) = delete;

  void Queue(const std::string& name);
  void Detach();
  // Until nothing is queued or being forwarded.
  void WaitIdle();

 private:
  void Run();
  void Log(const std::string& text);

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<std::string> names_;
  bool busy_ = false;
  bool ending_ = false;
  ServerContext* server_;
  CmcCalls cmc_;
  std::thread thread_;  // last: starts once the rest is ready
};
