// A ServerContext for testing one subsystem without the others: tables the
// test fills in, and a record of what the subsystem asked for.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/password_hash.h"
#include "core/server_context.h"
#include "platform/paths.h"

namespace testing_support {

class FakeServer : public ServerContext {
 public:
  void LogMessage(const std::string& text) override { logged.push_back(text); }
  ConnectionRecord& Connection(int index) override { return connections.at(static_cast<std::size_t>(index)); }
  int FindConnection(const CClientSocket* socket) const override {
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (connections[i].socket.get() == socket) return static_cast<int>(i);
    }
    return -1;
  }
  int ConnectionCount() const override { return static_cast<int>(connections.size()); }
  void CloseConnection(CClientSocket* socket, int index) override {
    socket->ShutdownSend();
    socket->Close();
    RemoveConnection(index);
  }
  void RemoveConnection(int index) override { connections.erase(connections.begin() + index); }
  void CloseAfterTransfer(const std::shared_ptr<CClientSocket>& socket) override { socket->Close(); }
  const UserTable& Users() const override { return users; }
  const UserRecord* FindUser(const std::string& name) const override { return FindUserIn(users, name); }
  bool IsServedHost(const std::string& host) const override { return IsServedHostIn(domains, host); }
  bool UserHasFlag(const std::string& name, char letter) const override { return UserHasFlagIn(users, name, letter); }
  UserTable& EditableUsers() override { return users; }
  // The edit runs at once; its answer waits for FinishCommits like a commit.
  void ChangeUserFile(std::function<bool(UserFileLines&)> edit, std::function<void(UserFileEditResult)> then) override {
    UserFileEditResult result = EditUserFile(edit);
    commits.push_back([result, then = std::move(then)] { then(result); });
  }
  std::shared_ptr<platform::TlsCredentials> Tls() const override { return tls; }
  // The check runs at once; its answer waits for FinishCommits like a commit.
  void CheckPassword(std::string storedHash, std::string password, std::function<void(bool)> then) override {
    bool matches = PasswordMatches(storedHash, password);
    commits.push_back([matches, then = std::move(then)] { then(matches); });
  }
  void HashNewPassword(std::string password, std::function<void(std::string)> then) override {
    std::string hash = MakePasswordHash(password);
    commits.push_back([hash, then = std::move(then)] { then(hash); });
  }
  LoginThrottle& Logins() override { return logins; }
  void MarkForDeletion(const std::string& path, const CClientSocket*) override { marks.push_back(path); }
  std::vector<std::string> TakeDeleteMarks(const CClientSocket*) override { return std::move(marks); }
  void DiscardDeleteMarks(const CClientSocket*) override { marks.clear(); }
  const MapiForwardTable& MapiForward() const override { return mapiForward; }
  void ForwardToMapi(const std::string& dataFileName) override { forwardedToMapi.push_back(dataFileName); }
  // Commits are held until the test runs them, as the real stage answers
  // later on the window thread; a "sync" fault on a path fails its request.
  void CommitWrites(std::vector<std::string> paths, std::function<void(bool)> then) override {
    bool ok = true;
    for (const std::string& path : paths) ok = ok && !platform::FileFaultInjected("sync", path);
    commits.push_back([ok, then = std::move(then)] { then(ok); });
  }
  // File work runs at once; its answer waits for FinishCommits like a
  // commit, in the order handed in.
  void RunFileWork(std::uint64_t, std::function<void()> work, std::function<void()> then) override {
    work();
    if (then) commits.push_back(std::move(then));
  }
  void RunBackgroundFileWork(std::uint64_t lane, std::function<void()> work, std::function<void()> then) override {
    RunFileWork(lane, std::move(work), std::move(then));
  }
  // Answers every commit asked for, also those asked for by the answers.
  void FinishCommits() {
    while (!commits.empty()) {
      std::function<void()> next = std::move(commits.front());
      commits.erase(commits.begin());
      next();
    }
  }
  void QueueForRelay(const RelayItem& item) override { relayed.push_back(item); }
  std::vector<RelayQueueView> RelayQueue() override { return relayQueue; }
  int FlushRelayQueue() override {
    ++flushes;
    return static_cast<int>(relayQueue.size());
  }
  RelayGiveUp GiveUpRelayMessage(const std::string& name) override {
    givenUp.push_back(name);
    return giveUpAnswer;
  }
  void StopServer() override { stopped = true; }
  bool RouteNewMail(const std::string& base) override {
    routed.push_back(base);
    return true;
  }
  void SubmitMessage(const std::string& sender, const std::string& recipient, const std::string& message) override {
    std::lock_guard<std::mutex> lock(submittedMutex);
    submitted.push_back({sender, recipient, message});
  }

  bool Logged(const std::string& text) const {
    for (const std::string& l : logged) {
      if (l == text) return true;
    }
    return false;
  }

  ConnectionTable connections;
  UserTable users;
  DomainTable domains;
  MapiForwardTable mapiForward;
  LoginThrottle logins;
  std::shared_ptr<platform::TlsCredentials> tls;  // null: TLS off
  std::vector<std::string> marks, logged, forwardedToMapi, routed;
  std::vector<RelayItem> relayed;
  std::vector<RelayQueueView> relayQueue;
  int flushes = 0;
  std::vector<std::string> givenUp;
  RelayGiveUp giveUpAnswer = RelayGiveUp::Started;
  bool stopped = false;
  std::vector<std::function<void()>> commits;
  struct Submitted {
    std::string sender, recipient, message;
  };
  std::mutex submittedMutex;  // relay workers submit from their threads
  std::vector<Submitted> submitted;
};

}  // namespace testing_support
