// The loop's io_uring on its own: completions handed to their handlers, more of them in one
// turn than either ring holds, cancellation through a slot, and shutdown with work in flight.

#include "http/ring.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

struct Pair {
  Pair() { valid = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) == 0; }
  ~Pair() {
    if (valid) {
      ::close(fd[0]);
      ::close(fd[1]);
    }
  }
  int fd[2] = {-1, -1};
  bool valid = false;
};

// A loop with a ring, or a skipped test where this kernel offers none.
#define RING_OR_SKIP(loop)                                       \
  Ring* ring = nullptr;                                          \
  if (std::string why = Ring::Install(loop); !why.empty()) {     \
    GTEST_SKIP() << "no io_uring here: " << why;                 \
  }                                                              \
  ring = Ring::Of(loop.get_executor());                          \
  ASSERT_NE(ring, nullptr)

TEST(Ring, AnIoContextWithoutOneHasNone) {
  asio::io_context loop;
  EXPECT_EQ(Ring::Of(loop.get_executor()), nullptr);
}

TEST(Ring, ReceivesSendsAndWaitsAsTheSocketsDo) {
  asio::io_context loop;
  RING_OR_SKIP(loop);
  Pair p;
  ASSERT_TRUE(p.valid);

  std::vector<std::string> seen;
  char buf[16];
  ring->AsyncWaitReadable(p.fd[0], [&](error_code ec, std::size_t n) {
    seen.push_back("readable " + ec.message() + " " + std::to_string(n));
    ring->AsyncReceive(p.fd[0], std::span<char>(buf, sizeof buf),
                       [&](error_code ec, std::size_t n) {
                         seen.push_back("received " + std::string(buf, n) + " " + ec.message());
                       });
  });
  std::string out = "hello";
  iovec iov{out.data(), out.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  ring->AsyncSend(p.fd[1], &message, [&](error_code ec, std::size_t n) {
    seen.push_back("sent " + std::to_string(n) + " " + ec.message());
  });
  loop.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"sent 5 Success", "readable Success 0",
                                            "received hello Success"}));

  // The end of the stream is a receive of nothing; a peer gone is an error on the send.
  ::shutdown(p.fd[1], SHUT_WR);
  seen.clear();
  ring->AsyncReceive(p.fd[0], std::span<char>(buf, sizeof buf),
                     [&](error_code ec, std::size_t n) {
                       seen.push_back("end " + std::to_string(n) + " " + ec.message());
                     });
  loop.restart();
  loop.run();
  ::close(std::exchange(p.fd[0], ::dup(p.fd[1])));
  ring->AsyncSend(p.fd[1], &message, [&](error_code ec, std::size_t) {
    seen.push_back(ec == error_code(EPIPE, boost::system::system_category()) ? "EPIPE"
                                                                              : ec.message());
  });
  loop.restart();
  loop.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"end 0 Success", "EPIPE"}));
}

TEST(Ring, MoreCompletionsInOneTurnThanEitherRingHolds) {
  // 1,500 receives waiting at once, then all made ready at once: more than the submission
  // ring takes in one go and more completions than its completion ring holds.
  constexpr int kPairs = 1500;
  constexpr rlim_t kNeeded = 2 * kPairs + 100;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < kNeeded && limit.rlim_max >= kNeeded) {
    limit.rlim_cur = kNeeded;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < kNeeded) GTEST_SKIP() << "needs " << kNeeded << " descriptors";
  asio::io_context loop;
  RING_OR_SKIP(loop);
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<char> bufs(kPairs);
  int received = 0, wrong = 0;
  for (int i = 0; i < kPairs; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_TRUE(pairs.back()->valid);
    ring->AsyncReceive(pairs.back()->fd[0], std::span<char>(&bufs[i], 1),
                       [&, i](error_code ec, std::size_t n) {
                         ++received;
                         if (ec || n != 1 || bufs[i] != static_cast<char>('a' + i % 26)) ++wrong;
                       });
  }
  loop.poll();  // submitted, all waiting
  EXPECT_EQ(ring->InFlight(), static_cast<std::size_t>(kPairs));
  for (int i = 0; i < kPairs; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    ASSERT_EQ(::write(pairs[i]->fd[1], &c, 1), 1);
  }
  loop.run();
  EXPECT_EQ(received, kPairs);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(ring->InFlight(), 0u);
}

TEST(Ring, ACancelledOperationCompletesAbortedAndTheSocketStaysUsable) {
  asio::io_context loop;
  RING_OR_SKIP(loop);
  Pair p;
  ASSERT_TRUE(p.valid);
  asio::cancellation_signal cancel;
  char buf[8];
  std::vector<std::string> seen;
  ring->AsyncReceive(p.fd[0], std::span<char>(buf, sizeof buf),
                     asio::bind_cancellation_slot(cancel.slot(), [&](error_code ec, std::size_t n) {
                       seen.push_back(ec == asio::error::operation_aborted ? "aborted"
                                                                           : ec.message());
                     }));
  loop.poll();
  cancel.emit(asio::cancellation_type::terminal);
  loop.run();
  ASSERT_EQ(::write(p.fd[1], "x", 1), 1);
  ring->AsyncReceive(p.fd[0], std::span<char>(buf, sizeof buf),
                     [&](error_code ec, std::size_t n) { seen.push_back(std::string(buf, n)); });
  loop.restart();
  loop.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"aborted", "x"}));
  // Emitting after the completion touches nothing (the slot was cleared).
  cancel.emit(asio::cancellation_type::terminal);
}

TEST(Ring, ShutdownDestroysTheHandlersOfWorkInFlightWithoutCallingThem) {
  Pair p;
  ASSERT_TRUE(p.valid);
  auto token = std::make_shared<int>(0);
  bool called = false;
  std::vector<char> buf(64);
  {
    asio::io_context loop;
    RING_OR_SKIP(loop);
    for (int i = 0; i < 3; ++i) {
      ring->AsyncReceive(p.fd[0], std::span<char>(buf),
                         [token, &called](error_code, std::size_t) { called = true; });
    }
    loop.poll();
    EXPECT_EQ(token.use_count(), 4);
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(token.use_count(), 1);
  // The kernel holds nothing of ours any more: what arrives now stays in the socket.
  ASSERT_EQ(::write(p.fd[1], "late", 4), 4);
  char got[8];
  EXPECT_EQ(::read(p.fd[0], got, sizeof got), 4);
}

}  // namespace
}  // namespace tarnwick::http
