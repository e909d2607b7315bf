// Process setup shared by the fuzz targets: a fresh temporary folder made
// current for the process's life (removed at exit), and small file helpers.
// Every target reads and writes relative paths only, so runs side by side
// never meet. The process works in that folder, so the paths handed to the
// fuzzer (corpus, artifacts) must be absolute, as scripts/fuzz.sh gives them.
#pragma once

#include <string>
#include <string_view>

namespace fuzzing {

// Makes a new folder under $TMPDIR (or /tmp) current; once per process.
void EnterFreshFolder();

// Writes the bytes exactly, replacing the file.
void Put(const std::string& path, std::string_view bytes);

// Removes the folder and everything in it, then makes it again, empty.
void ResetFolder(const std::string& path);

}  // namespace fuzzing
