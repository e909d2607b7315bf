// The gateway's forward of queue files, on its one worker thread.
#include "mapi/mapi_forward.h"

#include <algorithm>
#include <system_error>

#include "core/settings.h"
#include "mapi/cmc_library.h"
#include "mapi/smtp_to_cmc.h"
#include "platform/paths.h"

namespace {

// Made at the first hand-off and never destroyed: the process ends without
// joining its workers (what they were doing is in cmcqueue/ still).
MapiGateway* processGateway = nullptr;

}  // namespace

void ForwardToMapi(ServerContext& server, const std::string& data_file_name) {
  if (processGateway == nullptr) {
    try {
      processGateway = new MapiGateway(server, LibraryCalls(TheCmcLibrary()));
    } catch (const std::system_error& error) {
      // Out of threads is the machine's state: the file stays, as after any
      // failed forward.
      server.LogMessage("UnSuccessful Mapi Forward for " + data_file_name + ": no gateway thread (" + error.what() +
                        ")");
      return;
    }
  }
  processGateway->Queue(data_file_name);
}

void StopMapiForwarding() {
  if (processGateway != nullptr) processGateway->Detach();
}

CmcCalls LibraryCalls(CmcLibrary& library) {
  return CmcCalls{
      [&library](const std::string& user, const std::string& password) { return library.Logon(user, password); },
      [&library](CMC_message* message) { return library.Send(message); },
      [&library] { return library.Logoff(); },
  };
}

void ForwardQueueFile(const std::function<void(const std::string&)>& log, const CmcCalls& cmc,
                      const std::string& name) {
  std::string profile = ReadServerSetting("MapiProfile");
  // A secret: it goes to the logon and nowhere else.
  std::string password = ReadServerSetting("MapiPassword");
  CMC_return_code code = cmc.logon(profile, password);
  std::fill(password.begin(), password.end(), '\0');
  if (code != CMC_SUCCESS) {
    log("Unable to logon to MSMail " + std::to_string(code));
    return;
  }
  SmtpToCmcConverter converter(cmc.send);
  CMC_return_code result = converter.ConvertAndSend(name);
  if (result == CMC_SUCCESS) {
    platform::RemoveFile("cmcqueue/" + name);
    log("Successful Mapi Forward for " + name);
  } else {
    log("UnSuccessful Mapi Forward for " + name + " because of " + std::to_string(result));
  }
  cmc.logoff();
}

MapiGateway::MapiGateway(ServerContext& server, CmcCalls cmc)
    : server_(&server), cmc_(std::move(cmc)), thread_([this] { Run(); }) {}

MapiGateway::~MapiGateway() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void MapiGateway::Queue(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    if (server_ == nullptr) return;
    names_.push_back(name);
  }
  wake_.notify_one();
}

void MapiGateway::Detach() {
  std::lock_guard lock(mu_);
  server_ = nullptr;
  names_.clear();
}

void MapiGateway::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return names_.empty() && !busy_; });
}

void MapiGateway::Log(const std::string& text) {
  // Under the lock, so the server cannot go between the test and the call;
  // logging never waits for the window thread.
  std::lock_guard lock(mu_);
  if (server_ != nullptr) server_->LogMessage(text);
}

void MapiGateway::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return !names_.empty() || ending_; });
    if (names_.empty()) return;
    std::string name = std::move(names_.front());
    names_.pop_front();
    busy_ = true;
    lock.unlock();
    ForwardQueueFile([this](const std::string& text) { Log(text); }, cmc_, name);
    lock.lock();
    busy_ = false;
    if (names_.empty()) idle_.notify_all();
  }
}
