// The main window object as the services' ServerContext: connection
// operations go to the connection layer, routing to reception, queueing to
// the relay, hand-offs to the gateway.
#include <algorithm>
#include <chrono>
#include <ctime>

#include <sodium.h>

#include "app/server_dlg.h"
#include "core/log.h"
#include "core/password_hash.h"
#include "core/user_file.h"
#include "mapi/mapi_forward.h"
#include "mapi/mapi_forward_table.h"
#include "platform/window_thread.h"
#include "reception/accounts.h"
#include "reception/local_submit.h"
#include "reception/new_mail.h"
#include "relay/relay_commands.h"
#include "relay/relay_queue.h"
#include "relay/relay_worker.h"

namespace {

// An answer handed back to the window thread runs only while the main
// window object lives.
template <typename... Args>
std::function<void(Args...)> WhileAlive(const std::shared_ptr<char>& alive, std::function<void(Args...)> then) {
  return [alive = std::weak_ptr<char>(alive), then = std::move(then)](Args... args) {
    if (then && alive.lock()) then(std::move(args)...);
  };
}

}  // namespace

void CServerDlg::LogMessage(const std::string& text) { WriteLog(text); }

ConnectionRecord& CServerDlg::Connection(int index) {
  return dispatch_.Connections().at(static_cast<std::size_t>(index));
}

int CServerDlg::FindConnection(const CClientSocket* socket) const { return dispatch_.FindConnection(socket); }

void CServerDlg::CloseConnection(CClientSocket* socket, int index) { dispatch_.CloseConnection(socket, index); }

void CServerDlg::RemoveConnection(int index) { dispatch_.RemoveConnection(index); }

void CServerDlg::CloseAfterTransfer(const std::shared_ptr<CClientSocket>& socket) {
  platform::CallOnWindowThread([this, &socket] { dispatch_.OnFetchDone(socket); });
}

void CServerDlg::ReloadAccounts() {
  ReadLogSettings();
  LoadAccounts(users_, domains_, [this](const std::string& text) { LogMessage(text); });
  {
    std::lock_guard<std::mutex> hold(servedHostsLock_);
    servedHosts_ = std::make_shared<const DomainTable>(domains_);
  }
  LoadMapiForwardTable(mapiForward_, [this](const std::string& text) { LogMessage(text); });
  // The reload (timer or SIGHUP) is also when mail that routing had to
  // leave in the spool, a full disk for instance, is routed again, without
  // a restart. Not during startup: its own spool scan does that, and the
  // sweep of scratch files after this call must find no routing at work.
  if (serving_) RouteLeftMessages(*this);
  // So are the gateway's queue files that stayed (its own thread looks).
  if (serving_) RetryMapiQueue(*this);
}

void CServerDlg::SaveUserFile() {
  if (!WriteUserFile(users_)) LogMessage("写入用户文件失败!");
}

const UserRecord* CServerDlg::FindUser(const std::string& name) const { return FindUserIn(users_, name); }

bool CServerDlg::IsServedHost(const std::string& host) const { return IsServedHostIn(domains_, host); }

std::shared_ptr<const DomainTable> CServerDlg::ServedHosts() const {
  std::lock_guard<std::mutex> hold(servedHostsLock_);
  return servedHosts_;
}

bool CServerDlg::UserHasFlag(const std::string& name, char letter) const { return UserHasFlagIn(users_, name, letter); }

void CServerDlg::MarkForDeletion(const std::string& path, const CClientSocket* owner) {
  deleteMarks_.push_back({path, owner});
}

std::vector<std::string> CServerDlg::TakeDeleteMarks(const CClientSocket* owner) {
  std::vector<std::string> paths;
  for (const DeleteMark& mark : deleteMarks_) {
    if (mark.owner == owner) paths.push_back(mark.path);
  }
  DiscardDeleteMarks(owner);
  return paths;
}

void CServerDlg::DiscardDeleteMarks(const CClientSocket* owner) {
  std::erase_if(deleteMarks_, [owner](const DeleteMark& mark) { return mark.owner == owner; });
}

void CServerDlg::CheckPassword(std::string storedHash, std::string password, std::function<void(bool)> then) {
  passwords_.Run([storedHash = std::move(storedHash), password = std::move(password),
                  then = WhileAlive(alive_, std::move(then))]() mutable {
    bool matches = PasswordMatches(storedHash, password);
    // The clear password goes with the check.
    sodium_memzero(password.data(), password.size());
    platform::PostToWindowThread([matches, then = std::move(then)] { then(matches); });
  });
}

void CServerDlg::HashNewPassword(std::string password, std::function<void(std::string)> then) {
  passwords_.Run([password = std::move(password), then = WhileAlive(alive_, std::move(then))]() mutable {
    std::string hash = MakePasswordHash(password);
    sodium_memzero(password.data(), password.size());
    platform::PostToWindowThread([hash = std::move(hash), then = std::move(then)] { then(hash); });
  });
}

void CServerDlg::ForwardToMapi(const std::string& dataFileName) { ::ForwardToMapi(*this, dataFileName); }

void CServerDlg::CommitWrites(std::vector<std::string> paths, std::function<void(bool durable)> then) {
  commit_.Request(std::move(paths), [alive = std::weak_ptr<char>(alive_), then = std::move(then)](bool durable) {
    if (alive.lock()) then(durable);
  });
}

void CServerDlg::RunFileWork(std::uint64_t lane, std::function<void()> work, std::function<void()> then) {
  io_.Run(lane, std::move(work), WhileAlive(alive_, std::move(then)));
}

void CServerDlg::RunBackgroundFileWork(std::uint64_t lane, std::function<void()> work, std::function<void()> then) {
  io_.RunInBackground(lane, std::move(work), WhileAlive(alive_, std::move(then)));
}

void CServerDlg::QueueForRelay(const RelayItem& item) { QueueAdd(item); }

bool CServerDlg::RouteNewMail(const std::string& base) { return RouteSpooledMail(*this, base); }

void CServerDlg::SubmitMessage(const std::string& sender, const std::string& recipient, const std::string& message) {
  // The files are written on the I/O stage and routing follows on the
  // window thread; the caller (a relay worker) waits for neither.
  SubmitLocalMessage(*this, sender, recipient, message);
}

void CServerDlg::StopServer() { platform::QuitWindowThread(); }

void CServerDlg::ChangeUserFile(std::function<bool(UserFileLines&)> edit,
                                std::function<void(UserFileEditResult)> then) {
  // The edit waits for the file's lock while another writer, perhaps another
  // process, holds it: never on the window thread.
  auto result = std::make_shared<UserFileEditResult>(UserFileEditResult::Failed);
  platform::RunInBackground([result, edit = std::move(edit)] { *result = EditUserFile(edit); },
                            [this, alive = std::weak_ptr<char>(alive_), result, then = std::move(then)] {
                              if (!alive.lock()) return;
                              if (*result == UserFileEditResult::Failed) LogMessage("写入用户文件失败!");
                              then(*result);
                            });
}

std::vector<RelayQueueView> CServerDlg::RelayQueue() {
  return RelayQueueViews(std::chrono::steady_clock::now(), std::time(nullptr));
}

int CServerDlg::FlushRelayQueue() { return QueueFlush(); }

RelayGiveUp CServerDlg::GiveUpRelayMessage(const std::string& name) { return StartGiveUp(*this, name); }
