#pragma once

// What the MCP call tests share: a whitelist row that runs the `family` fixture (which ticks,
// floods, stays or leaves children behind, as its fixed argument says) and the request texts
// they send.

#include <string>
#include <string_view>
#include <vector>

#include "config/whitelist.h"

namespace tarnwick::mcp::testing {

inline const std::string kFamily = TARNWICK_FIXTURE_DIR "/family";

// A row that runs the family fixture with `fixed` and takes no caller arguments.
inline config::CommandConfig FamilyRow(std::vector<std::string> fixed) {
  return config::CommandConfig{
      .Path = kFamily, .FixedArgs = std::move(fixed), .AllowArgs = false, .ArgPattern = ""};
}

// A "tools/call" of `name` with id `id` (JSON text) and, when given, `meta` as params._meta.
inline std::string Call(std::string_view id, std::string_view name, std::string_view meta = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(name) + "\"" +
         (meta.empty() ? "" : R"(,"_meta":)" + std::string(meta)) + "}}";
}

}  // namespace tarnwick::mcp::testing
