#include "mcp/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "mcp/line_scanner.h"
#include "process/process.h"

namespace tarnwick::mcp {

namespace {

namespace asio = boost::asio;

// One tool call in flight. Guarded by the session's lock.
struct Call {
  cancel::Context ctx = cancel::Context::Background();
  executor::SlotGuard slot;  // empty until the call is admitted
  bool cancelled = false;    // by the client: owes no reply, sends nothing more
};

class StdioSession {
 public:
  StdioSession(cancel::Context ctx, int inFd, int outFd, const config::CommandTable& table,
               executor::Limiter& limiter)
      : ctx_(ctx.WithCancel()),
        inFd_(inFd),
        outFd_(outFd),
        catalogue_(table),
        limiter_(limiter),
        work_(asio::make_work_guard(io_)) {}

  ~StdioSession() { ctx_.Cancel(); }

  void Run() {
    auto stop = process::MakePipe();
    if (stop) stop_ = std::move(*stop);
    std::thread calls([this] { io_.run(); });
    std::thread watcher([this] { watchOutput(); });
    read();
    {
      // At the end of input the running calls still finish and reply.
      std::unique_lock<std::mutex> lock(mu_);
      idle_.wait(lock, [this] { return running_ == 0; });
    }
    work_.reset();
    calls.join();
    wakeAll();
    watcher.join();
  }

 private:
  void read() {
    LineScanner scanner(inFd_, stop_.read.get());
    Version version = Version::k2024_11_05;
    std::string_view line;
    for (;;) {
      // Replies to lines that came in together go out together; before the reader may wait
      // for more input, whatever is answered goes out, so no reply waits for another line.
      if (!scanner.LineBuffered()) flush();
      switch (scanner.Next(&line)) {
        case LineScanner::Status::kEnd:
          return;
        case LineScanner::Status::kTooLong:
          // Nothing of the line was decoded, so there is no id to answer with.
          write(ErrorText(boost::json::value(), kParseError, "Parse error"));
          continue;
        case LineScanner::Status::kLine:
          break;
      }
      JSONRPCRequest req;
      if (!DecodeRequest(line, req)) {
        write(ErrorText(IdOf(req), kParseError, "Parse error"));
        continue;
      }
      // A cancel names its call by id alone, whichever era the call was made in.
      if (req.Method == "notifications/cancelled" && !req.ID) {
        cancelCall(req);
      } else if (const ModernFacts facts = ReadModern(req); facts.modern) {
        serveModern(req, facts);
      } else if (req.Method == "tools/call") {
        startCall(req, version);
      } else {
        answerPlain(req, version);
      }
    }
  }

  // A request of the stateless revision stands alone: no handshake before it counts, and it
  // leaves the handshake's version as it was for the lines that follow.
  void serveModern(const JSONRPCRequest& req, const ModernFacts& facts) {
    // Notifications are never answered, and a call nobody could be told of runs nothing.
    if (!req.ID) return;
    auto method = CheckModern(req, facts);
    if (!method) return write(ModernErrorText(*req.ID, method.error()));
    // Progress goes out as at the newest handshake version, with its "message".
    if (*method == ModernMethod::kToolsCall) {
      return startCall(req, Version::k2025_11_25, Era::kModern);
    }
    write(AnswerModern(catalogue_, *req.ID, *method));
  }

  void startCall(const JSONRPCRequest& req, Version version, Era era = Era::kLegacy) {
    const boost::json::value& id = IdOf(req);
    // Only a call with an id can be cancelled, so only those are looked up by it.
    std::optional<std::string> key;
    if (req.ID && !req.ID->is_null()) key = IdKey(*req.ID);
    if (key) {
      std::unique_lock<std::mutex> lock(mu_);
      if (calls_.contains(*key)) {
        // Its reply, or a cancel, could never be told apart from the running one's.
        writeLocked(RefuseCall(
            id,
            CallRefusal{kInvalidRequest, "Invalid Request: id already used by a running call"}));
        return;
      }
    }
    // Over standard input there is neither a peer address nor a token.
    const observe::Origin origin{.via = observe::Via::kMcp, .caller = {}, .remote = {}};
    auto checked = CheckCall(catalogue_.Table(), req);
    if (!checked) {
      NoteRefusedCall(origin, false, nullptr);
      return write(RefuseCall(id, checked.error()));
    }

    auto call = std::make_shared<Call>();
    call->slot = executor::SlotGuard::TryTake(limiter_);
    if (!call->slot.Held()) {
      NoteRefusedCall(origin, true, &*checked);
      return write(BusyCall(id));
    }
    call->ctx = ctx_.WithCancel();
    auto cmd = BuildCall(catalogue_.Table(), *checked, call->ctx);
    if (!cmd) {
      NoteRefusedCall(origin, false, &*checked);
      write(RefuseCall(id, cmd.error()));
      // Cancelled first, the slot given back after it, both after the reply.
      call->ctx.Cancel();
      call->slot.Release();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (key) calls_.emplace(*key, call);
      ++running_;
    }
    asio::co_spawn(
        io_,
        execute(call, id, std::move(key), std::move(*cmd), std::move(checked->progressToken),
                version, era, std::make_unique<observe::Run>(origin, checked->name, checked->args)),
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }

  asio::awaitable<void> execute(std::shared_ptr<Call> call, boost::json::value id,
                                std::optional<std::string> key, executor::Command cmd,
                                std::optional<boost::json::value> token, Version version,
                                Era era, std::unique_ptr<observe::Run> run) {
    Progress progress;
    const Progress* withProgress = nullptr;
    if (token) {
      progress.token = std::move(*token);
      progress.version = version;
      progress.send = [this, call](std::string line) -> asio::awaitable<void> {
        std::lock_guard<std::mutex> lock(mu_);
        if (!call->cancelled) writeLocked(line);
        co_return;
      };
      withProgress = &progress;
    }
    Collected collected;
    try {
      collected = co_await RunCall(call->ctx, std::move(cmd), withProgress, run.get());
    } catch (const std::exception& e) {
      // The runner closes its queues on every way out; should it still throw, the call
      // gets its failure rather than no reply at all.
      collected.text += "\n[ERROR] Command failed: ";
      collected.text += e.what();
      collected.text += '\n';
      collected.isError = true;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (key) {
      auto it = calls_.find(*key);
      if (it != calls_.end() && it->second == call) calls_.erase(it);
    }
    // From here a cancel finds nothing: the reply goes out whole. The child is reaped, so
    // its slot is free before the reply is written: a client that sends its next call the
    // moment it reads this reply finds the slot again.
    call->ctx.Cancel();
    call->slot.Release();
    // A call the client cancelled owes no reply.
    if (!call->cancelled) writeLocked(EndCall(id, collected, era));
    --running_;
    idle_.notify_all();
  }

  void cancelCall(const JSONRPCRequest& req) {
    const std::optional<std::string> key = CancelledRequestKey(req);
    if (!key) return;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = calls_.find(*key);
    // An unknown or finished id, or a reply already on its way: nothing to do.
    if (it == calls_.end()) return;
    std::shared_ptr<Call> call = std::move(it->second);
    calls_.erase(it);
    call->cancelled = true;
    // Kills the child (through its pidfd and its group); its slot is free at once.
    call->ctx.Cancel();
    call->slot.Release();
  }

  // The reading thread's answers: queued, and sent when the reader runs out of buffered
  // lines (or the queue is full).
  void write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    queueLocked(line);
  }

  // A reply the catalogue answers is written straight into the queue.
  void answerPlain(const JSONRPCRequest& req, Version& version) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::size_t mark = out_.size();
    if (!AppendAnswerPlain(out_, catalogue_, req, version)) return;
    if (gone_) {
      out_.resize(mark);
      return;
    }
    out_ += '\n';
    if (out_.size() >= kFlushAt) flushLocked();
  }

  void flush() {
    std::lock_guard<std::mutex> lock(mu_);
    flushLocked();
  }

  // A line sent at once, behind whatever the reader had queued before it: a call's reply or
  // progress from the call's own thread, or a refusal the reader must not hold back.
  void writeLocked(const std::string& text) {
    queueLocked(text);
    flushLocked();
  }

  void queueLocked(const std::string& text) {
    if (gone_) return;
    out_ += text;
    out_ += '\n';
    if (out_.size() >= kFlushAt) flushLocked();
  }

  // The queued lines, whole and in order, with as few write(2) calls as the descriptor
  // takes. A failed write drops the line it hit and the rest go on; a reader that went
  // away ends the session.
  void flushLocked() {
    std::string_view bytes = out_;
    while (!bytes.empty() && !gone_) {
      const ssize_t n = ::write(outFd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EPIPE) {
        outputGoneLocked();
        break;
      }
      const std::size_t end = bytes.find('\n');
      bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    }
    out_.clear();
  }

  // Nobody reads the replies any more: kill every running child, read no more input.
  void outputGoneLocked() {
    if (gone_) return;
    gone_ = true;
    ctx_.Cancel();
    wakeAll();
  }

  void wakeAll() {
    if (!stop_.write) return;
    const char byte = 0;
    while (::write(stop_.write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }

  // Learns that the reader of the output went away even while nothing is written, so a
  // long call is not left running for nobody.
  void watchOutput() {
    if (!stop_.read) return;
    pollfd fds[2] = {{.fd = outFd_, .events = 0, .revents = 0},
                     {.fd = stop_.read.get(), .events = POLLIN, .revents = 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLNVAL) {
        fds[0].fd = -1;  // nothing to watch
        continue;
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        std::lock_guard<std::mutex> lock(mu_);
        outputGoneLocked();
        return;
      }
    }
  }

  cancel::Context ctx_;
  const int inFd_;
  const int outFd_;
  const Catalogue catalogue_;
  executor::Limiter& limiter_;
  process::Pipe stop_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;

  std::mutex mu_;  // guards what follows and every write to outFd_
  std::condition_variable idle_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;  // by id, while running
  // Lines answered but not yet written. Bounded by kFlushAt (plus one line), so a long run
  // of pipelined requests is written in pieces the size of a pipe's buffer.
  std::string out_;
  static constexpr std::size_t kFlushAt = 64 * 1024;
  int running_ = 0;
  bool gone_ = false;
};

}  // namespace

void RunMCPLoop(cancel::Context ctx, int inFd, int outFd, const config::CommandTable& table,
                executor::Limiter& limiter) {
  ::signal(SIGPIPE, SIG_IGN);
  StdioSession session(std::move(ctx), inFd, outFd, table, limiter);
  session.Run();
}

void StartMCPLoop(cancel::Context ctx) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // Takes the lowest free number, which is fd.
      (void)::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
  }
  // A standard-input process has the process-wide slots to itself: nothing else takes them.
  RunMCPLoop(std::move(ctx), STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace tarnwick::mcp
