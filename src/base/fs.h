// File helpers. Every state file that is rewritten goes through WriteFileAtomic.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace fv {

// Writes data to a temporary file in the same directory with the given permission bits,
// flushes it and renames it over path.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// Writes (creating or truncating) path with the given bits; the bits are applied even when the
// file already existed.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode = 0600);
Result<std::string> ReadFile(const std::string& path);
// Creates path and missing parents with the given bits (existing directories are left alone).
Error MkdirAll(const std::string& path, mode_t mode = 0700);
bool FileExists(const std::string& path);
bool IsDir(const std::string& path);
std::string JoinPath(std::string_view a, std::string_view b);
std::string BaseName(std::string_view p);
std::string DirName(std::string_view p);
// errno as an error text: "open /x: no such file or directory".
Error ErrnoError(std::string_view op, std::string_view path, int err);
// True when err (or something it wraps) came from ENOENT.
bool IsNotExist(const Error& err);

}  // namespace fv
