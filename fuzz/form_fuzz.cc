// Form bodies from outside bytes. The input is a Content-Type line, a line feed, and the
// body; the first byte picks the size of the pieces the body is fed in. The check must
// never crash, and its verdict (and error text) must not depend on how the body was cut.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/http/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 17;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view ctype = in.substr(0, nl), body = in.substr(nl + 1);

  platform::Status whole = platform::http::CheckFormBody(ctype, body);
  auto check = platform::http::FormCheck::For(ctype);
  if (!check) {
    FUZZ_CHECK(whole.ok());
    return 0;
  }
  for (size_t i = 0; i < body.size(); i += step) check->Feed(body.substr(i, step));
  platform::Status pieces = check->Finish();
  FUZZ_CHECK(whole.ok() == pieces.ok());
  if (!whole.ok()) FUZZ_CHECK(whole.error().message == pieces.error().message);
  return 0;
}
