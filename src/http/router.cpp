/*
 * Keeps one route per exact path in a hash map that registration fills and both lookups search by
 * string_view, without building a string.
 */
#include "http/router.h"

namespace tarnwick::http {

void Router::Handle(std::string path, Handler handler, RouteOptions options) {
  if (auto it = routes_.find(path); it != routes_.end()) {
    // The number stays: re-registering path 1 leaves it 1.
    it->second.handler = std::move(handler);
    it->second.options = options;
    return;
  }
  // Taken before the insertion, so the first path gets 0.
  const int number = static_cast<int>(routes_.size());
  routes_.emplace(std::move(path), Route{std::move(handler), options, number});
}

const Router::Route* Router::FindRoute(std::string_view path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

int Router::Number(std::string_view path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? -1 : it->second.number;
}

}  // namespace tarnwick::http
