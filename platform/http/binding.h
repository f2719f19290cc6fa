#pragma once

// Binding a request into a record: query/form check, headers, JSON body, filling. One
// routine, driven by each record's field table.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/config/presence.h"
#include "platform/http/body.h"
#include "platform/http/types.h"
#include "platform/json/value.h"

namespace platform::http {

namespace binding {

enum class Source { kHeader, kJson };
enum class Kind { kText, kInt, kTextList };
using config::Presence;

struct Field {
  Source source;
  std::string name;
  Kind kind;
  Presence presence;
  std::string default_value;
  std::function<void(void*, const std::string&)> set_text;
  std::function<void(void*, int64_t)> set_int;
  std::function<void(void*, std::vector<std::string>)> set_list;
};

// Binds stage by stage (query and form, headers, JSON body), reading the body only when a
// stage needs it. When the body cannot be read the error is the read's, and
// ex.body_status says so.
asio::awaitable<Status> BindFields(Exchange& ex, const std::vector<Field>& fields, void* record);

}  // namespace binding

template <class T>
class Binder {
 public:
  using P = binding::Presence;
  Binder& Header(std::string name, std::string T::*m, P p = P::kRequired, std::string def = {}) {
    return Text(binding::Source::kHeader, std::move(name), m, p, std::move(def));
  }
  Binder& Text(std::string name, std::string T::*m, P p = P::kRequired) {
    return Text(binding::Source::kJson, std::move(name), m, p, {});
  }
  Binder& Int(std::string name, int64_t T::*m, P p = P::kRequired) {
    binding::Field f{
        binding::Source::kJson, std::move(name), binding::Kind::kInt, p, {}, {}, {}, {}};
    f.set_int = [m](void* r, int64_t v) { static_cast<T*>(r)->*m = v; };
    fields_.push_back(std::move(f));
    return *this;
  }
  Binder& List(std::string name, std::vector<std::string> T::*m, P p = P::kRequired) {
    binding::Field f{
        binding::Source::kJson, std::move(name), binding::Kind::kTextList, p, {}, {}, {}, {}};
    f.set_list = [m](void* r, std::vector<std::string> v) {
      static_cast<T*>(r)->*m = std::move(v);
    };
    fields_.push_back(std::move(f));
    return *this;
  }
  asio::awaitable<Status> Bind(Exchange& ex, T& out) const {
    return binding::BindFields(ex, fields_, &out);
  }
  const std::vector<binding::Field>& fields() const { return fields_; }

 private:
  Binder& Text(binding::Source src, std::string name, std::string T::*m, P p, std::string def) {
    binding::Field f{src, std::move(name), binding::Kind::kText, p, std::move(def), {}, {}, {}};
    f.set_text = [m](void* r, const std::string& v) { static_cast<T*>(r)->*m = v; };
    fields_.push_back(std::move(f));
    return *this;
  }
  std::vector<binding::Field> fields_;
};

}  // namespace platform::http
