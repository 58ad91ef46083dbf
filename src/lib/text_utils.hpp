// Small text helpers shared by the commands: byte sizes written by people,
// KEY=VALUE overrides, UTF-8 checks, the worker program's path, shell
// quoting for display, and SHA-256 in hexadecimal.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace vorsa {

// "512", " 10 MiB ", "4g", "4GiB": a decimal number and an optional unit
// (b; k, kb, kib; m...; g...; t..., any case), all powers of 1024.
Result<uint64_t> parse_byte_size(std::string_view text);

// KEY=VALUE entries into a map sorted by key; later keys replace earlier.
Result<std::map<std::string, std::string>> parse_env(const std::vector<std::string>& entries);

// The bytes as UTF-8 text, or "{what} must be valid UTF-8".
Result<std::string> os_to_utf8(std::string_view value, std::string_view what);

// VORSA_WORKER when set (even empty), else a regular file "vorsa" beside the
// running executable, else the bare name "vorsa" for a PATH lookup.
Result<std::string> worker_executable();

// The word unchanged when it is non-empty and only [A-Za-z0-9_./:-];
// otherwise single-quoted with each ' written as '\''. The empty word gives
// '' so that it survives being pasted into a shell.
std::string shell_quote(std::string_view word);

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace vorsa
