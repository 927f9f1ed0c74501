/*
 * Splits a listen address into host and port, then checks the port as a decimal number. Split only
 * separates the text and gives a bare reason on failure; ParseListenAddress puts the address in
 * front of that reason and fills portNumber. Host and port stay views into the caller's string,
 * which must outlive the result.
 */
#include "http/listen_address.h"

#include <charconv>

namespace tarnwick::http {

namespace {

// The host and port of `addr` as written, or why they cannot be told apart.
std::expected<ListenAddress, std::string> Split(std::string_view addr) {
  ListenAddress out;
  if (addr.starts_with('[')) {
    const std::size_t end = addr.find(']');
    if (end == std::string_view::npos) return std::unexpected("missing ']' in address");
    if (end + 1 == addr.size()) return std::unexpected("missing port in address");
    if (addr[end + 1] != ':') {
      return std::unexpected(addr.find(':', end + 1) != std::string_view::npos
                                 ? "too many colons in address"
                                 : "missing port in address");
    }
    // For "[::1]:8084", `end` is 4: the host is the 3 characters from index 1, the port starts at
    // 6.
    out.host = addr.substr(1, end - 1);
    out.port = addr.substr(end + 2);
  } else {
    const std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("missing port in address");
    out.host = addr.substr(0, colon);
    out.port = addr.substr(colon + 1);
    // The split was at the last colon, so one left in the host means an unbracketed IPv6 address
    // such as "::1:80".
    if (out.host.find(':') != std::string_view::npos) {
      return std::unexpected("too many colons in address");
    }
  }
  if (out.host.find_first_of("[]") != std::string_view::npos) {
    return std::unexpected("unexpected '[' in address");
  }
  return out;
}

}  // namespace

std::expected<ListenAddress, std::string> ParseListenAddress(std::string_view addr) {
  const std::string prefix = "listen tcp " + std::string(addr) + ": ";
  auto split = Split(addr);
  if (!split)
    return std::unexpected(prefix + "address " + std::string(addr) + ": " + split.error());
  const std::string_view port = split->port;
  unsigned number = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), number);
  // The end-pointer test rejects trailing text such as "80x"; a service name such as "http" fails
  // too.
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || number > 65535) {
    return std::unexpected(prefix + "lookup tcp/" + std::string(port) + ": unknown port");
  }
  split->portNumber = static_cast<std::uint16_t>(number);
  return split;
}

}  // namespace tarnwick::http
