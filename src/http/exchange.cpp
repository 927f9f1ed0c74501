/*
 * Finds header fields by scanning the received list from the front, ignoring letter case, so a
 * repeated field resolves to its earliest value.
 */
#include "http/exchange.h"

namespace tarnwick::http {

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const HeaderField& f : facts_.fields) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::size_t Request::HeaderCount(std::string_view name) const {
  std::size_t n = 0;
  for (const HeaderField& f : facts_.fields) n += EqualFold(f.name, name) ? 1 : 0;
  return n;
}

}  // namespace tarnwick::http
