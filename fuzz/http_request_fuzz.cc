// Reading and binding one request from outside bytes: the bytes are parsed as every
// listener parses them (head limits, framing rules, the body bound), and a complete
// request is bound into the record of every route. Neither may crash, hang or leak,
// whatever the bytes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/internal/types/binders.h"
#include "platform/http/request_parser.h"

namespace {

// The routes' default body limit (MaxBytes).
constexpr uint64_t kBodyLimit = 1 << 20;

template <class Record>
void Bind(const platform::http::Binder<Record>& binder, platform::http::Exchange& ex) {
  Record record{};
  boost::asio::io_context io;
  boost::asio::co_spawn(io, binder.Bind(ex, record), boost::asio::detached);
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto req = platform::http::ParseRequest(
      std::string_view(reinterpret_cast<const char*>(data), size), kBodyLimit);
  if (!req) return 0;
  platform::http::Exchange ex;
  ex.req = std::move(*req);
  Bind(types::IsCollActionBinder(), ex);
  Bind(types::BCActionBinder(), ex);
  Bind(types::ListBinder(), ex);
  Bind(types::LabelActionBinder(), ex);
  Bind(types::GetLabelActionBinder(), ex);
  Bind(types::AddLabelBinder(), ex);
  Bind(types::AddSearchScreenBinder(), ex);
  Bind(types::ShowSearchScreenBinder(), ex);
  Bind(types::DelSearchScreenBinder(), ex);
  Bind(types::NewestReqBinder(), ex);
  Bind(types::IncludedReqBinder(), ex);
  return 0;
}
