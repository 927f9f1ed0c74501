#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tarnwick::log {

// The process-wide logger. Each call writes one whole line to file descriptor 2 with a
// single write: "YYYY/MM/DD HH:MM:SS message\n" in local time. A line feed is added
// only when the message has none. A failed write is ignored. Safe from any thread.
void Print(std::string_view message);

// Print, then end the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

// The line Print writes for `message` at time `when` (local time).
std::string FormatLine(std::time_t when, std::string_view message);

// Points std::cerr and std::clog at a sink so that libraries that print there
// never reach the log. The logger itself writes to the descriptor directly.
void SilenceLibraryStreams();

}  // namespace tarnwick::log
