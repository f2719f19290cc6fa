#include "platform/http/binding.h"

#include <algorithm>
#include <boost/beast/http/field.hpp>

#include "platform/config/schema.h"
#include "platform/http/form.h"
#include "platform/json/decode_errors.h"

namespace platform::http::binding {
namespace {

std::string Mismatch(const std::string& name) { return "error: type mismatch for field " + name; }

}  // namespace

asio::awaitable<Status> BindFields(Exchange& ex, const std::vector<Field>& fields, void* record) {
  const Request& req = ex.req;
  // Form and query. A form body is read whole by this stage, so none of it is left unread.
  // A form-urlencoded body is parsed before the query (and its fault named first), a
  // multipart one after it, as form parsers do.
  std::string_view target = req.target();
  std::string_view ctype = req[boost::beast::http::field::content_type];
  auto form_stage = [&]() -> asio::awaitable<Status> {
    if (auto st = co_await ReadBody(ex); !st) co_return st;
    // Checked as it streamed in, unless it had to be decoded first or arrived whole.
    Status verdict = ex.form ? *ex.form : CheckFormBody(ctype, req.body());
    ex.body_consumed = std::max<uint64_t>(ex.body_size, req.body().size());
    co_return verdict;
  };
  const FormKind form = FormKindOf(ctype);
  if (form == FormKind::kUrlencoded) {
    if (auto st = co_await form_stage(); !st) co_return st;
  }
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    if (auto st = CheckQuery(target.substr(q + 1)); !st) co_return st;
  }
  if (form == FormKind::kMultipart) {
    if (auto st = co_await form_stage(); !st) co_return st;
  }

  // Headers.
  for (const Field& f : fields) {
    if (f.source != Source::kHeader) continue;
    // Names match without regard to case, as their canonical forms would.
    auto first = req.find(f.name);
    if (first != req.end() && req.count(f.name) > 1)
      co_return Err("error: the value in map is not string, but slice");
    if (first != req.end()) {
      f.set_text(record, std::string((*first).value()));
    } else if (f.presence == Presence::kDefault) {
      f.set_text(record, f.default_value);
    } else if (f.presence == Presence::kRequired) {
      co_return Err("field " + f.name + " is not set");
    }
  }

  // JSON body: only for a declared length above 0 and a JSON content type.
  json::Value body;
  body.kind = json::Value::Kind::kObject;
  if (DeclaredLength(req) > 0 && ctype.find("application/json") != std::string_view::npos) {
    if (auto st = co_await ReadBody(ex); !st) co_return st;
    std::string_view text = req.body();
    if (text.size() > kMaxJsonBody) text = text.substr(0, kMaxJsonBody);
    ex.body_consumed = text.size();
    // Only the members some field reads are built.
    const std::function<bool(std::string_view)> wanted = [&fields](std::string_view name) {
      for (const Field& f : fields) {
        if (f.source == Source::kJson && f.name == name) return true;
      }
      return false;
    };
    auto parsed = json::ParseMembers(text, &wanted);
    if (!parsed) co_return parsed.error();
    if (!parsed->is_object()) {
      co_return Err(json::DecodeFailure(text, json::CannotDecode(parsed->kind, json::kIntoObject)));
    }
    body = std::move(*parsed);
  }

  // Filling from the object.
  for (const Field& f : fields) {
    if (f.source != Source::kJson) continue;
    const json::Value* v = body.Find(f.name);
    if (v && v->kind == json::Value::Kind::kNull) {
      if (f.presence == Presence::kOptional) continue;
      co_return Err("field " + f.name + " mustn't be nil");
    }
    if (!v) {
      if (f.presence != Presence::kRequired) continue;
      if (f.kind == Kind::kTextList) co_return Err(Mismatch(f.name));
      co_return Err("field " + f.name + " is not set");
    }
    switch (f.kind) {
      case Kind::kText:
        if (v->kind != json::Value::Kind::kString) co_return Err(Mismatch(f.name));
        f.set_text(record, v->text);
        break;
      case Kind::kInt: {
        if (v->kind != json::Value::Kind::kNumber) co_return Err(Mismatch(f.name));
        auto n = config::internal::ParseInt(v->text);
        if (!n) co_return n.error();
        f.set_int(record, *n);
        break;
      }
      case Kind::kTextList: {
        auto list = config::internal::TextList(*v, f.name);
        if (!list) co_return list.error();
        f.set_list(record, std::move(*list));
        break;
      }
    }
  }
  co_return Status{};
}

}  // namespace platform::http::binding
