/*
 * Does its work after the inner layers have answered: After takes the finished response, measures
 * the time since ex.started and writes up to two lines that do not depend on each other, one for
 * the answer and one for slowness. The guard holds just the verbose flag; the text comes from the
 * exchange and the response. The buffer the first line is built in belongs to the thread, so
 * requests on different threads never share it.
 */
#include "platform/http/layers/access_log.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/http/layers/request_text.h"

namespace platform::http::layers {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSlowThreshold = std::chrono::milliseconds(500);

// One decimal is kept: 1234567 microseconds come out as "1234.6ms".
std::string Millis(Clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fms", std::chrono::duration<double, std::milli>(d).count());
  return buf;
}

}  // namespace

namespace {

class AccessLogGuard : public Guard {
 public:
  explicit AccessLogGuard(bool verbose) : verbose_(verbose) {}
  void After(Exchange& ex, Response& res) override {
    auto took = Clock::now() - ex.started;
    int code = static_cast<int>(res.result_int());
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(took);
    // Lines nobody will read are not composed.
    if (code >= 500 || log::InfoEnabled()) {
      // Composed in a buffer the thread keeps: a line a request, no temporaries.
      thread_local std::string line;
      line.clear();
      // The digits are split by hand: 503 gives '5', '0', '3', and append takes just those three
      // characters.
      char status[4] = {static_cast<char>('0' + code / 100 % 10),
                        static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10),
                        0};
      line.append("[HTTP] ")
          .append(ex.req.method_string())
          .append(" - ")
          .append(status, 3)
          .append(" - ")
          .append(ex.req.target())
          .append(" - ")
          .append(RemoteAddr(ex))
          .append(" - ")
          .append(Header(ex.req, bhttp::field::user_agent));
      if (verbose_) {
        line += "\n" + Dump(ex.req) + "\n" + res.body().substr(0, kDumpLimit);
      }
      if (code >= 500) {
        // A verbose line already holds the dump, so adding it again would log the request twice.
        if (!verbose_) line += "\n" + Dump(ex.req);
        log::Error(line, {ex.logger.trace(), ex.logger.span(), us});
      } else {
        log::Info(line, {ex.logger.trace(), ex.logger.span(), us});
      }
    }
    // This test stands outside the level check, so a slow request is reported even when info lines
    // are off.
    if (took > kSlowThreshold) {
      ex.logger.Slow("[HTTP] " + std::string(ex.req.method_string()) + " - " +
                         std::string(ex.req.target()) + " - " + std::string(RemoteAddr(ex)) +
                         " - slowcall(" + Millis(took) + ")",
                     us);
    }
  }

 private:
  bool verbose_;
};

}  // namespace

Layer AccessLog(bool verbose) { return std::make_shared<AccessLogGuard>(verbose); }

}  // namespace platform::http::layers
