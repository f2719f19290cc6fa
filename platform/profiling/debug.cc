/*
 * Serves diagnostic pages over HTTP: CPU and heap profiles, the process's threads and command line
 * read from /proc, and lists of recent backend calls and events. RegisterDebugHandlers binds the
 * paths; Index answers the general profile path and passes names on to Heap or Threads, while the
 * CPU profile, command line, symbol and trace pages have handlers of their own. Each handler is a
 * coroutine that builds its whole response in memory. CPU profile requests share a busy flag,
 * because the profiler belongs to the whole process.
 */
#include "platform/profiling/debug.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/profiling/profilers.h"
#include "platform/profiling/recent_calls.h"

namespace platform::profiling {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using http::bhttp::status;

// Returns the value of the first parameter with this name, exactly as written, with no
// percent-decoding. A missing parameter, one without "=" and one with an empty value all give "".
// For "/p?a=1&seconds=5" the loop skips "a=1" and returns "5".
std::string QueryParam(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    size_t eq = kv.find('=');
    if (kv.substr(0, eq) == name)
      return eq == std::string_view::npos ? "" : std::string(kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

// Reads to the end of the stream without asking for a size first, which matters for /proc files,
// since they report a size of 0. A file that cannot be opened gives an empty string, the same as
// an empty file.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

http::Response Text(std::string body) {
  return http::Reply(status::ok, std::move(body), "text/plain; charset=utf-8");
}

struct Profile {
  const char* name;
  const char* what;
};
// Feeds the table on the index page and nothing else. A new row also needs a branch in Index or a
// handler of its own, or its link leads to "Unknown profile".
constexpr Profile kProfiles[] = {
    {"profile", "CPU profile (gperftools). ?seconds=N, default 30. Read with google-pprof."},
    {"heap", "Sampled live heap (tcmalloc; set TCMALLOC_SAMPLE_PARAMETER to enable sampling)."},
    {"allocs", "Same sample as heap: tcmalloc keeps one sample of live objects."},
    {"goroutine", "Every thread of the process with its state and kernel stack."},
    {"threadcreate", "Same as goroutine: the threads of the process."},
    {"block", "Not collected by this runtime; see goroutine for where threads wait."},
    {"mutex", "Not collected by this runtime; see goroutine for where threads wait."},
    {"cmdline", "The command line, arguments separated by NUL bytes."},
    {"symbol", "Symbol lookup for google-pprof: POST addresses joined by '+'."},
    {"trace", "A page naming what tracing this service offers."},
};

http::Response Unavailable() {
  return http::Reply(status::not_implemented, std::string(kUnavailable) + "\n");
}

// One CPU profile at a time: the profiler is the process's.
asio::awaitable<http::Response> CpuProfile(http::ExchangePtr ex,
                                           std::shared_ptr<std::atomic<bool>> busy) {
  if (!Available()) co_return Unavailable();
  int seconds = std::atoi(QueryParam(ex->req.target(), "seconds").c_str());
  // atoi gives 0 for missing or non-numeric text, so "seconds=abc", "seconds=0" and a negative
  // number all fall back to 30.
  if (seconds <= 0) seconds = 30;
  // Tests and sets the flag in one step, so two requests arriving together cannot both go on. Each
  // return past this point has to clear it again, or later profiles would be refused.
  if (busy->exchange(true)) {
    co_return http::Reply(status::internal_server_error,
                          "Could not enable CPU profiling: profiling already in use\n");
  }
  fs::path file = fs::temp_directory_path() / ("tnbase-cpu-" + std::to_string(getpid()) + ".prof");
  if (auto st = StartCpuProfile(file.string()); !st) {
    *busy = false;
    co_return http::Reply(status::internal_server_error, st.error().message + "\n");
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::seconds(seconds));
  // Suspends this coroutine without blocking its thread, so other work goes on and shows up in the
  // profile. as_tuple hands back a cancelled wait as a value instead of throwing, so the profiler
  // is still stopped and the flag cleared.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  StopCpuProfile();
  std::string data = ReadAll(file);
  std::error_code ec;
  // The file goes before the flag is cleared: its name depends only on the process id, so the
  // other order could delete the file of a profile that had just started.
  fs::remove(file, ec);
  *busy = false;
  auto res = http::Reply(status::ok, std::move(data), "application/octet-stream");
  res.set("Content-Disposition", "attachment; filename=\"profile\"");
  co_return res;
}

asio::awaitable<http::Response> Heap(http::ExchangePtr) {
  if (!Available()) co_return Unavailable();
  auto sample = HeapSample();
  if (!sample) co_return http::Reply(status::internal_server_error, sample.error().message + "\n");
  co_return http::Reply(status::ok, std::move(*sample), "application/octet-stream");
}

asio::awaitable<http::Response> Threads(http::ExchangePtr) {
  std::string out;
  std::error_code ec;
  // With `ec` given, a directory that cannot be opened yields an empty list instead of an
  // exception. A thread may end during the walk; its files then read as empty and its state shows
  // as '?'.
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    std::string tid = e.path().filename();
    std::string comm = ReadAll(e.path() / "comm");
    std::string stat = ReadAll(e.path() / "stat");
    // The thread name stands in parentheses and may itself contain ')' or blanks, so the search
    // runs from the end: in "12 (a) b) S 1" the state is the S two characters after the last ')'.
    size_t paren = stat.rfind(')');
    char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
    out += "thread " + tid + " [" + std::string(1, state) + "] " + comm;
    std::string stack = ReadAll(e.path() / "stack");
    // comm already ends its line with a newline. A kernel stack that is empty or cannot be read
    // leaves a blank line between threads.
    out += stack.empty() ? "\n" : stack + "\n";
  }
  co_return Text(std::move(out));
}

asio::awaitable<http::Response> Cmdline(http::ExchangePtr) {
  std::string cmd = ReadAll("/proc/self/cmdline");
  // The kernel ends each argument with a NUL, the last one included; dropping that one leaves NULs
  // only between arguments.
  if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  co_return Text(std::move(cmd));
}

asio::awaitable<http::Response> Symbol(http::ExchangePtr) {
  // google-pprof asks whether symbols are served; it reads them from the binary itself.
  co_return Text("num_symbols: 0\n");
}

asio::awaitable<http::Response> TracePage(http::ExchangePtr) {
  co_return Text(
      "This service keeps no execution trace.\n"
      "Each request gets a trace id and span id, written as \"trace\" and \"span\" in its log\n"
      "lines and sent to the backend as a W3C traceparent header.\n"
      "Recent backend calls: /debug/requests. Recent events: /debug/events.\n"
      "CPU profile: /debug/pprof/profile?seconds=N.\n");
}

// Lines are printed in the order given, so the caller must pass the newest first for the title to
// hold.
std::string Lines(const std::vector<std::string>& lines, const char* title) {
  std::string out = std::string(title) + " (newest first)\n";
  for (const auto& l : lines) out += l + "\n";
  return out;
}

asio::awaitable<http::Response> Index(http::ExchangePtr ex) {
  std::string_view name = ex->path;
  // The prefix is cut by length without a check, so this handler may only be bound to paths that
  // start with it.
  name.remove_prefix(std::string_view("/debug/pprof/").size());
  if (name == "heap" || name == "allocs") co_return co_await Heap(ex);
  if (name == "goroutine" || name == "threadcreate" || name == "block" || name == "mutex") {
    co_return co_await Threads(ex);
  }
  // "profile", "cmdline", "symbol" and "trace" would get this answer too, so the mux has to prefer
  // their own, longer paths over this one.
  if (!name.empty()) co_return http::Reply(status::not_found, "Unknown profile\n");
  std::string html =
      "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<table>\n";
  for (const auto& p : kProfiles) {
    html += "<tr><td><a href=\"" + std::string(p.name) + "\">" + p.name + "</a></td><td>" + p.what +
            "</td></tr>\n";
  }
  html +=
      "</table>\n<p><a href=\"/debug/requests\">/debug/requests</a> "
      "<a href=\"/debug/events\">/debug/events</a></p>\n</body></html>\n";
  co_return http::Reply(status::ok, std::move(html), "text/html; charset=utf-8");
}

}  // namespace

// `recent` is captured by reference and must outlive the handlers. The busy flag is made once per
// call and shared by the requests to this mux, so a second mux would have a flag of its own.
void RegisterDebugHandlers(http::Mux& mux, const RecentCalls& recent) {
  mux.Handle("/debug/pprof/", Index);
  mux.Handle("/debug/pprof/profile",
             [busy = std::make_shared<std::atomic<bool>>(false)](http::ExchangePtr ex) {
               return CpuProfile(std::move(ex), busy);
             });
  mux.Handle("/debug/pprof/cmdline", Cmdline);
  mux.Handle("/debug/pprof/symbol", Symbol);
  mux.Handle("/debug/pprof/trace", TracePage);
  mux.Handle("/debug/requests", [&recent](http::ExchangePtr) -> asio::awaitable<http::Response> {
    co_return Text(Lines(recent.Requests(), "recent backend calls"));
  });
  mux.Handle("/debug/events", [&recent](http::ExchangePtr) -> asio::awaitable<http::Response> {
    co_return Text(Lines(recent.Events(), "recent events"));
  });
}

}  // namespace platform::profiling
