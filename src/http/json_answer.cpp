/*
 * Sets type and status before the write, since Write defaults an unset status to 200.
 */
#include "http/json_answer.h"

namespace tarnwick::http {

boost::asio::awaitable<void> AnswerJson(ResponseWriter& w, int status, std::string_view body) {
  w.SetHeader("Content-Type", kJsonType);
  w.WriteHeader(status);
  co_await w.Write(body);
}

}  // namespace tarnwick::http
