// The alias file reader: any forward.ctl gives aliases whose targets can be
// mailbox folders.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/workdir.h"
#include "reception/accounts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::EnterFreshFolder();
  fuzzing::Put("forward.ctl", {reinterpret_cast<const char*>(data), size});
  std::vector<AliasEntry> entries;
  // Put has just written the file, even for an empty input, so a false return is a finding
  // whatever the bytes are.
  if (!ReadAliasFile(entries, [](const std::string&) {})) {
    std::fprintf(stderr, "alias file: an existing file was not read\n");
    std::abort();
  }
  for (const AliasEntry& entry : entries) {
    // An input that yields no entries passes; each entry returned needs a non-empty alias and a
    // target usable as a folder name.
    if (entry.alias.empty() || !IsPlainFolderName(entry.target)) {
      std::fprintf(stderr, "alias file: an entry with no alias or a target that is no folder name\n");
      std::abort();
    }
  }
  return 0;
}
