// Key files: a fixed number of random bytes in a file of mode 0600, made on
// first need. The sealing key and the WebMail link key are kept this way.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Reads the key of exactly `size` bytes at path (as given, not resolved);
// when the file is missing and `create` is set, makes a new one first.
// False when the file cannot be read, has another size, or cannot be made.
bool LoadKeyFile(const std::string& path, bool create, unsigned char* key, std::size_t size);

}  // namespace platform
