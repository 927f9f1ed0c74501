#pragma once

// The listen address of the service, "host:port", taken apart the way it was given: an
// empty host means every local address, an IPv6 host needs square brackets ("[::1]:8084").
// Pure; safe from any thread. The views of a ListenAddress point into the address given.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarnwick::http {

struct ListenAddress {
  std::string_view host;  // without brackets; empty for every local address
  std::string_view port;  // as given
  std::uint16_t portNumber = 0;
};

// Splits `addr`. Fails with the whole error text the server reports ("listen tcp
// 1.2.3.4: address 1.2.3.4: missing port in address").
std::expected<ListenAddress, std::string> ParseListenAddress(std::string_view addr);

}  // namespace tarnwick::http
