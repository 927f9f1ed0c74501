#pragma once

#include <memory>
#include <stop_token>
#include <string_view>
#include <utility>

namespace tarnwick::cancel {

// The error text of work refused or ended because its context was cancelled.
inline constexpr std::string_view kCanceled = "context canceled";

// A cancellation context: a cheap, copyable handle to shared state.
//
// Cancelling a context cancels every context derived from it, at once and on the
// cancelling thread (stop callbacks registered on Token() run there). Cancelling a
// child never affects its parent. Every member may be called from any thread.
class Context {
 public:
  // A context that nothing ever cancels; Cancel() on it does nothing.
  static Context Background();

  // A new child of *this: cancelled when *this is, or by its own Cancel(). A child of
  // an already cancelled context starts cancelled.
  Context WithCancel() const;

  void Cancel() const;
  bool Cancelled() const;

  // Register std::stop_callback objects on this token to react to cancellation.
  std::stop_token Token() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Cancels a context when it goes out of scope: work derived from it stops on every way out
// of the scope, exceptions included.
class ScopedCancel {
 public:
  explicit ScopedCancel(Context ctx) : ctx_(std::move(ctx)) {}
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;
  ~ScopedCancel() { ctx_.Cancel(); }

 private:
  Context ctx_;
};

}  // namespace tarnwick::cancel
