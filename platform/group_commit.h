// Group commit: many writers' files made durable by one shared flush. A
// writer hands in a request after writing (without fsync); a commit thread
// takes every request waiting when it starts a round, flushes once for all
// of them, and answers each on the window thread. Writers never wait for
// the disk, and the flushes of many messages share one journal commit.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class GroupCommit {
 public:
  // One round: makes everything written so far durable, the files named by
  // the round's requests included; false when the disk refused. Runs on the
  // commit thread only.
  using Round = std::function<bool(const std::vector<std::string>& paths)>;
  // Answer to one request, on the window thread: true once durable.
  using Done = std::function<void(bool durable)>;

  explicit GroupCommit(Round round);
  // Commits what was handed in, then ends the thread. Answers still due
  // are posted to the window thread (which may no longer run them).
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Any thread. Everything written before the call is durable when `done`
  // runs with true: the round that answers starts after this call. `paths`
  // are the files the request depends on: a "sync" fault injected on one
  // of them (paths.h; asked here, on the caller's thread) fails this
  // request alone.
  void Request(std::vector<std::string> paths, Done done);

 private:
  struct Pending {
    std::vector<std::string> paths;
    bool faulted;  // a "sync" fault was injected on one of its paths
    Done done;
  };
  void Run();

  Round round_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Pending> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

// A round for the file system holding `folder`: syncfs(2), which writes
// back every dirty file and commits the journal once, directory entries
// included; once more for each other file system a request's path is on (a
// copy made where a second name could not be). (The fault seam is asked per
// request, on the caller's thread.)
GroupCommit::Round SyncFileSystemOf(const std::string& folder);

}  // namespace platform
