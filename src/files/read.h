#pragma once

// Reading a settings file the service was pointed at (the tokens file, the TLS files) whole,
// with the checks a file holding a secret needs. Any thread may call it.

#include <cstddef>
#include <expected>
#include <string>

namespace tarnwick::files {

// The largest settings file read.
inline constexpr std::size_t kMaxSettingsFile = std::size_t{1} << 20;

// The whole file at `path`, read through a close-on-exec descriptor; fails with the reason
// (without the path) when it cannot be opened or read, is not a regular file or is larger
// than kMaxSettingsFile ("larger than 1 MiB"). With `secret`, it also fails when others may
// read or write it, its group may write it, or a user other than root or the service's own
// (effective) user owns it (who owns it may change its mode, and so read it or change it);
// room for the largest file is then taken up front, so no copy of the bytes is left behind in
// memory given up while growing, and the read buffer is wiped. The caller wipes the text.
std::expected<std::string, std::string> ReadSettingsFile(const std::string& path, bool secret);

}  // namespace tarnwick::files
