// The listen address taken apart, without a socket: host and port as given, and the whole
// error text for each malformed form.

#include "http/listen_address.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::http {
namespace {

// Brackets are stripped from the host but a zone stays, so "[fe80::1%eth0]:1" gives
// "fe80::1%eth0". Both ":8084" and "[]:80" give an empty host. Ports 0 and 65535, the two ends of
// the range, are accepted.
TEST(ListenAddress, Forms) {
  struct Case {
    std::string addr, host, port;
    int number;
  } cases[] = {
      {":8084", "", "8084", 8084},
      {"127.0.0.1:0", "127.0.0.1", "0", 0},
      {"[::1]:8084", "::1", "8084", 8084},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", 1},
      {"localhost:65535", "localhost", "65535", 65535},
      {"[]:80", "", "80", 80},
  };
  for (const Case& c : cases) {
    auto r = ParseListenAddress(c.addr);
    // Ends the test on a refusal, because the checks below read the result through r->, which
    // needs a value.
    ASSERT_TRUE(r) << c.addr << ": " << r.error();
    EXPECT_EQ(r->host, c.host) << c.addr;
    EXPECT_EQ(r->port, c.port) << c.addr;
    EXPECT_EQ(r->portNumber, c.number) << c.addr;
  }
}

TEST(ListenAddress, Refusals) {
  struct Case {
    std::string addr, error;
  } cases[] = {
      {"::1:0", "listen tcp ::1:0: address ::1:0: too many colons in address"},
      {"127.0.0.1:9000:0",
       "listen tcp 127.0.0.1:9000:0: address 127.0.0.1:9000:0: too many colons in address"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"[::1]", "listen tcp [::1]: address [::1]: missing port in address"},
      {"[::1]x", "listen tcp [::1]x: address [::1]x: missing port in address"},
      {"[::1]x:80", "listen tcp [::1]x:80: address [::1]x:80: too many colons in address"},
      {"[::1:80", "listen tcp [::1:80: address [::1:80: missing ']' in address"},
      {"[[::1]]:80", "listen tcp [[::1]]:80: address [[::1]]:80: too many colons in address"},
      {"a]:80", "listen tcp a]:80: address a]:80: unexpected '[' in address"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: lookup tcp/http: unknown port"},
      {"127.0.0.1:", "listen tcp 127.0.0.1:: lookup tcp/: unknown port"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: lookup tcp/65536: unknown port"},
      {"127.0.0.1:-1", "listen tcp 127.0.0.1:-1: lookup tcp/-1: unknown port"},
  };
  for (const Case& c : cases) {
    auto r = ParseListenAddress(c.addr);
    // error() may only be read when there is no value, hence the assertion first.
    ASSERT_FALSE(r) << c.addr;
    EXPECT_EQ(r.error(), c.error) << c.addr;
  }
}

}  // namespace
}  // namespace tarnwick::http
