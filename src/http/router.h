#pragma once

// Routing by exact path: the table of handlers the session looks a request's clean path up
// in.
//
// Threading and lifetime: filled before the server starts, read-only afterwards (then read
// from any thread at once). The server keeps its own copy for its whole life.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/exchange.h"

namespace tarnwick::http {

// How the server serves the requests of one route.
struct RouteOptions {
  // Whether the server watches for the client going away while the handler runs (and
  // cancels the request's context when it does). The watch costs a read attempt and a
  // readiness registration per request, so a route whose handler only computes a small
  // answer turns it off; a route with long work (running a command, a session) keeps it,
  // or turns it off and has its handler start the watch once the long work begins
  // (Request::WatchPeer), so its quick answers and refusals pay nothing for it.
  bool watchPeer = true;
};

// Routes requests by exact path (case-sensitive, no subtrees, the query takes no part).
class Router {
 public:
  struct Route {
    Handler handler;
    RouteOptions options;
    int number = -1;  // see Handle
  };

  // Registers `handler` for `path`; a second registration of the same path replaces it.
  // Paths are numbered 0, 1, 2... in the order they were first registered.
  void Handle(std::string path, Handler handler, RouteOptions options = {});
  // The route for `path`, or nullptr.
  const Route* FindRoute(std::string_view path) const;
  // The number of `path` (see Handle), or -1 when it has no handler.
  int Number(std::string_view path) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Route, Hash, std::equal_to<>> routes_;
};

}  // namespace tarnwick::http
