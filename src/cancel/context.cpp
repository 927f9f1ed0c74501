#include "cancel/context.h"

#include <optional>
#include <utility>

namespace tarnwick::cancel {

namespace {

// Forwards a parent's cancellation to one child. It holds the child's stop state,
// not the child's Context, so a parent never keeps its children alive.
struct Forward {
  std::stop_source child;
  void operator()() noexcept { child.request_stop(); }
};

}  // namespace

struct Context::State {
  explicit State(std::stop_source s) : source(std::move(s)) {}
  std::stop_source source;
  // Declared last so it is deregistered first when the child goes away.
  std::optional<std::stop_callback<Forward>> link;
};

Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

Context Context::Background() {
  // One shared state without a stop state: nothing can ever cancel it.
  static const auto kBackground = std::make_shared<State>(std::stop_source(std::nostopstate));
  return Context(kBackground);
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>(std::stop_source());
  std::stop_token parent = state_->source.get_token();
  if (parent.stop_possible()) {
    // Runs Forward at once when the parent is already cancelled.
    child->link.emplace(std::move(parent), Forward{child->source});
  }
  return Context(std::move(child));
}

void Context::Cancel() const {
  if (state_->source.stop_possible()) state_->source.request_stop();
}

bool Context::Cancelled() const { return state_->source.stop_requested(); }

std::stop_token Context::Token() const { return state_->source.get_token(); }

}  // namespace tarnwick::cancel
