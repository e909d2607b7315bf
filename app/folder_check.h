// `larkpost --check`: what a start in the current folder would run into,
// found without opening a service and without writing anything. Each check
// reads the files with the loaders the server uses and binds the ports as
// its listeners do, so the check and the start cannot disagree.
#pragma once

#include <string>
#include <vector>

struct FolderFinding {
  bool problem;
  std::string text;
};

class FolderCheck {
 public:
  void Problem(std::string text) { findings_.push_back({true, std::move(text)}); }
  void Ok(std::string text) { findings_.push_back({false, std::move(text)}); }
  const std::vector<FolderFinding>& Findings() const { return findings_; }
  bool Clean() const;

 private:
  std::vector<FolderFinding> findings_;
};

// Every check, in the order of the table.
FolderCheck CheckServerFolder();

// Prints one line per problem on standard output (and, with `verbose`,
// "ok: ..." lines for what passed); 0 when nothing is wrong, else 1.
int RunFolderCheck(bool verbose);
