// The gateway's forward of queue files, on its one worker thread.
#include "mapi/mapi_forward.h"

#include <algorithm>
#include <ctime>
#include <system_error>

#include "core/settings.h"
#include "mapi/cmc_library.h"
#include "mapi/smtp_to_cmc.h"
#include "platform/paths.h"

namespace {

// Made at the first hand-off and never destroyed: the process ends without
// joining its workers (what they were doing is in cmcqueue/ still).
MapiGateway* processGateway = nullptr;

// The process's gateway, made at its first use; null when no thread could
// be had.
MapiGateway* Gateway(ServerContext& server, const std::string& what) {
  if (processGateway == nullptr) {
    try {
      processGateway = new MapiGateway(server, LibraryCalls(TheCmcLibrary()));
    } catch (const std::system_error& error) {
      // Out of threads is the machine's state: the file stays, as after any
      // failed forward.
      server.LogMessage("UnSuccessful Mapi Forward for " + what + ": no gateway thread (" + error.what() + ")");
      return nullptr;
    }
  }
  return processGateway;
}

}  // namespace

void ForwardToMapi(ServerContext& server, const std::string& data_file_name) {
  if (MapiGateway* gateway = Gateway(server, data_file_name)) gateway->Queue(data_file_name);
}

void RetryMapiQueue(ServerContext& server) {
  // Without the library nothing was ever queued, nor could be sent.
  if (!TheCmcLibrary().IsLoaded()) return;
  if (MapiGateway* gateway = Gateway(server, "cmcqueue\\")) gateway->Retry(server.MapiForward());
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

bool ForwardQueueFile(const std::function<void(const std::string&)>& log, const CmcCalls& cmc,
                      const std::string& name) {
  std::string profile = ReadServerSetting("MapiProfile");
  // A secret: it goes to the logon and nowhere else.
  std::string password = ReadServerSetting("MapiPassword");
  CMC_return_code code = cmc.logon(profile, password);
  std::fill(password.begin(), password.end(), '\0');
  if (code != CMC_SUCCESS) {
    log("Unable to logon to MSMail " + std::to_string(code));
    return false;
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
  return result == CMC_SUCCESS;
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

void MapiGateway::Retry(MapiForwardTable table) {
  {
    std::lock_guard lock(mu_);
    if (server_ == nullptr) return;
    retry_ = std::move(table);
  }
  wake_.notify_one();
}

void MapiGateway::Detach() {
  std::lock_guard lock(mu_);
  server_ = nullptr;
  names_.clear();
  retry_.reset();
}

void MapiGateway::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return names_.empty() && !retry_ && !busy_; });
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
    wake_.wait(lock, [this] { return !names_.empty() || retry_ || ending_; });
    if (names_.empty() && !retry_) return;
    busy_ = true;
    if (!names_.empty()) {
      std::string name = std::move(names_.front());
      names_.pop_front();
      lock.unlock();
      if (!Forward(name)) NoteFailedForward(retries_, name, std::time(nullptr));
    } else {
      MapiForwardTable table = std::move(*retry_);
      retry_.reset();
      lock.unlock();
      RetryStayingFiles(std::move(table));
    }
    lock.lock();
    busy_ = false;
    if (names_.empty() && !retry_) idle_.notify_all();
  }
}

bool MapiGateway::Forward(const std::string& name) {
  return ForwardQueueFile([this](const std::string& text) { Log(text); }, cmc_, name);
}

void MapiGateway::RetryStayingFiles(MapiForwardTable table) {
  QueueRetryPass pass;
  pass.log = [this](const std::string& text) { Log(text); };
  pass.forward = [this](const std::string& name) { return Forward(name); };
  pass.table = std::move(table);
  {
    std::lock_guard lock(mu_);
    pass.queued.insert(names_.begin(), names_.end());
  }
  pass.now = std::time(nullptr);
  pass.giveUpHours = GiveUpHours(ReadServerSetting("RelayGiveUpHours"));
  RetryQueueFiles(pass, retries_);
}
