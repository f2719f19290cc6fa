// One HTTP/2 server session fed outside bytes after the client's preface, in pieces as
// reads would bring them: the session's own checks and limits, request heads, bodies,
// resets and closes. The owner answers as handlers do: at once, after the whole body, by
// resetting, or never (the stream stays held until the end). None of it may crash, hang,
// leak or grow without bound, whatever the bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/h2_session.h"

namespace {

using platform::http::H2Session;
using platform::http::H2Stream;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class Owner : public H2Session::Owner {
 public:
  void OnRequest(H2Stream& s) override {
    session->Hold(s);
    held.push_back(s.id);
  }
  void OnInput(H2Stream&) override {}

  // What the handlers do between reads.
  void Serve() {
    std::vector<int32_t> still;
    for (int32_t id : held) {
      H2Stream* s = session->Find(id);
      if (!s) continue;
      if (!s->input.empty()) {
        session->Consume(*s, s->input.size());
        s->input.clear();
      }
      bool done = false;
      switch (id % 8) {
        case 1:  // answers without reading
          done = Answer(*s, "quick");
          break;
        case 3:  // reads the whole body first, asking for it
          session->Continue(*s);
          if (s->input_ended || s->closed) done = Answer(*s, "read");
          break;
        case 5:  // gives up on it
          session->Reset(*s, NGHTTP2_INTERNAL_ERROR);
          done = true;
          break;
        default:  // never answers
          break;
      }
      if (done) {
        session->Release(*s);
      } else {
        still.push_back(id);
      }
    }
    held.swap(still);
  }

  bool Answer(H2Stream& s, std::string body) {
    platform::http::Response res(platform::http::bhttp::status::ok);
    res.set(platform::http::bhttp::field::content_type, "text/plain");
    res.body() = std::move(body);
    session->Respond(s, res);
    return true;
  }

  H2Session* session = nullptr;
  std::vector<int32_t> held;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte says how the rest is cut into reads; the drain comes after some input.
  size_t piece = 1 + data[0] % 64 * 97;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  Owner owner;
  H2Session session(owner);
  owner.session = &session;
  std::string out;
  bool ok = session.Receive(kPreface).ok();
  for (size_t turn = 0; ok && !rest.empty(); ++turn) {
    std::string_view chunk = rest.substr(0, piece);
    rest.remove_prefix(chunk.size());
    ok = session.Receive(chunk).ok();
    owner.Serve();
    if (turn == 3) session.ShutdownNotice();
    if (turn == 5) session.GoAway();
    out.clear();
    session.Produce(out);
    if (session.Finished()) break;
  }
  for (int32_t id : owner.held) {
    if (H2Stream* s = session.Find(id)) session.Release(*s);
  }
  out.clear();
  session.Produce(out);
  return 0;
}
