/*
 * Unescapes the target's path into the exchange and awaits the handler of the longest matching
 * pattern, answering 400 or 404 itself.
 */
#include "platform/http/mux.h"

#include "platform/http/router.h"

namespace platform::http {

// The pattern must not be empty, since dispatch reads its last character; repeating one replaces
// its handler.
void Mux::Handle(const std::string& pattern, Handler h) { handlers_[pattern] = std::move(h); }

asio::awaitable<Response> Mux::Dispatch(ExchangePtr ex) {
  if (!UnescapePath(TargetPath(ex->req.target()), ex->path))
    co_return Reply(bhttp::status::bad_request, "400 Bad Request");
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, h] : handlers_) {
    // "/a/" matches "/a/b" but not "/a".
    bool match = pattern.back() == '/' ? ex->path.rfind(pattern, 0) == 0 : ex->path == pattern;
    if (match && pattern.size() >= best_len) {
      best = &h;
      best_len = pattern.size();
    }
  }
  if (!best) co_return Reply(bhttp::status::not_found, "404 page not found\n");
  co_return co_await (*best)(ex);
}

}  // namespace platform::http
