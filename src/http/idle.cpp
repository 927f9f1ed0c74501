#include "http/idle.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <vector>

namespace tarnwick::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Idle connections can be many, and each waiting session holds its coroutine frames and a
// read buffer: only the first few per thread wait like that.
thread_local int warmWaiters = 0;

}  // namespace

std::optional<WarmWait> WarmWait::Take(int limit) {
  if (warmWaiters >= limit) return std::nullopt;
  ++warmWaiters;
  return WarmWait();
}

WarmWait::~WarmWait() {
  if (held_) --warmWaiters;
}

namespace {

// A keep-alive connection parked between requests: its descriptor, a timer for the idle
// deadline and a place in its loop's ParkedSet, with no coroutine, frames or buffers (a TLS
// session keeps no record buffers while idle either). The socket is taken out of the
// io_context's reactor while parked: the reactor keeps the per-descriptor state it allocated
// for reuse and never frees it, so 10,000 parked sockets would leave 10,000 of those behind
// for good, scattered through the heap where no trim can give their pages back. What wakes
// first (a byte, the deadline) takes the connection out of the set; the other finds it gone.
struct Parked {
  Parked(int f, tcp protocol, asio::any_io_executor e, Connection c)
      : fd(f), protocol(protocol), ex(e), timer(e), connection(std::move(c)) {}
  ~Parked() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  tcp protocol;
  asio::any_io_executor ex;  // the connection's loop or strand
  asio::steady_timer timer;
  Connection connection;
  // While in its ParkedSet: the set's hold on it and its neighbours there.
  std::shared_ptr<Parked> inSet;
  Parked* prev = nullptr;
  Parked* next = nullptr;
};

void CloseParked(Parked& p) {
  if (p.connection.tls != nullptr) p.connection.tls->Shutdown();
  ::shutdown(p.fd, SHUT_WR);
  ::close(std::exchange(p.fd, -1));
  p.connection.open.Close();
}

void Wake(std::shared_ptr<Parked> p);

// The parked connections of one io_context, watched through an epoll instance of their own
// that is the only descriptor the reactor sees for them.
class ParkedSet final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ParkedSet(asio::execution_context& context)
      : service(context),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        watch_(static_cast<asio::io_context&>(context)) {
    // The server runs on io_contexts only (see Server), so the context is one.
    if (epoll_ >= 0) {
      error_code ec;
      watch_.assign(epoll_, ec);
      if (ec) {
        ::close(epoll_);
        epoll_ = -1;
      }
    }
  }

  // Takes `p` in, until a byte arrives or Remove takes it out. False when it cannot be
  // watched (the caller then closes it).
  bool Add(const std::shared_ptr<Parked>& p) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = p.get();
    std::lock_guard<std::mutex> lock(mu_);
    if (epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, p->fd, &ev) != 0) return false;
    p->inSet = p;
    p->next = head_;
    if (head_ != nullptr) head_->prev = p.get();
    head_ = p.get();
    if (!waiting_) arm();
    return true;
  }

  // Takes `p` out; false when it was no longer in (it woke, or the set shut down).
  bool Remove(Parked& p) {
    std::lock_guard<std::mutex> lock(mu_);
    return takeLocked(&p) != nullptr;
  }

 private:
  void shutdown() override {
    std::lock_guard<std::mutex> lock(mu_);
    while (head_ != nullptr) takeLocked(head_);
  }

  // `p` must be alive: it is, while it is in the set (only takeLocked lets go of it, and an
  // event for it comes only while it is registered, which ends here too).
  std::shared_ptr<Parked> takeLocked(Parked* p) {
    if (p->inSet == nullptr) return nullptr;
    if (p->prev != nullptr) p->prev->next = p->next;
    if (p->next != nullptr) p->next->prev = p->prev;
    if (head_ == p) head_ = p->next;
    p->prev = p->next = nullptr;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, p->fd, nullptr);
    return std::move(p->inSet);
  }

  void arm() {
    waiting_ = true;
    watch_.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
      if (ec) return;  // the io_context is going away
      std::vector<std::shared_ptr<Parked>> woken;
      {
        std::lock_guard<std::mutex> lock(mu_);
        waiting_ = false;
        std::array<epoll_event, 64> events;
        const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 0);
        for (int i = 0; i < n; ++i) {
          if (auto p = takeLocked(static_cast<Parked*>(events[i].data.ptr))) {
            woken.push_back(std::move(p));
          }
        }
        if (head_ != nullptr) arm();
      }
      for (auto& p : woken) Wake(std::move(p));
    });
  }

  int epoll_;  // owned by watch_
  asio::posix::stream_descriptor watch_;
  std::mutex mu_;           // the set is shared by the strands of a multi-threaded io_context
  Parked* head_ = nullptr;  // the parked connections, newest first
  bool waiting_ = false;
};

asio::execution_context::id ParkedSet::id;

ParkedSet& ParkedSetOf(const asio::any_io_executor& ex) {
  return asio::use_service<ParkedSet>(ex.context());
}

// A byte (or the end) arrived: the connection goes back into the reactor and is served again.
void Wake(std::shared_ptr<Parked> p) {
  const asio::any_io_executor ex = p->ex;
  asio::dispatch(ex, [p = std::move(p)] {
    p->timer.cancel();
    error_code ec;
    tcp::socket socket(p->ex);
    socket.assign(p->protocol, p->fd, ec);
    if (ec) {
      CloseParked(*p);
      return;
    }
    p->fd = -1;  // the socket owns it now
    error_code ignored;
    socket.non_blocking(true, ignored);
    SpawnSession(std::move(socket), std::move(p->connection), Clock::now());
  });
}

}  // namespace

void PrepareParking(const asio::any_io_executor& executor) { ParkedSetOf(executor); }

void Park(tcp::socket socket, Connection connection, Clock::time_point idleEnd) {
  asio::any_io_executor ex = socket.get_executor();
  error_code ec;
  const tcp protocol = socket.local_endpoint(ec).protocol();
  if (ec) {
    // The peer is gone already.
    socket.close(ec);
    connection.open.Close();
    return;
  }
  const int fd = socket.release(ec);
  auto p = std::make_shared<Parked>(ec ? -1 : fd, protocol, ex, std::move(connection));
  ParkedSet& set = ParkedSetOf(ex);
  if (p->fd < 0 || !set.Add(p)) {
    if (p->fd < 0) {
      p->connection.open.Close();
    } else {
      CloseParked(*p);
    }
    return;
  }
  p->timer.expires_at(idleEnd);
  // Runs on the connection's executor (its loop or strand).
  p->timer.async_wait([p, &set](error_code ec) {
    if (ec || !set.Remove(*p)) return;
    CloseParked(*p);
  });
}

}  // namespace tarnwick::http
