#pragma once

// HTTP/1 messages as the service keeps them: the header fields in arrival order, their
// names and values in one buffer with a small index beside it, so that reading a request
// costs two allocations whatever its fields, and a field is found by a short scan instead
// of a tree walk. Field names compare without regard to case; the names and values are
// Beast's (bhttp::field, verb, status), the storage ours.

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

namespace bhttp = boost::beast::http;

class Fields {
 public:
  // One field; its views are valid until the fields change.
  class Field {
   public:
    bhttp::field name() const { return id_; }
    std::string_view name_string() const { return name_; }
    std::string_view value() const { return value_; }

   private:
    friend class Fields;
    bhttp::field id_ = bhttp::field::unknown;
    std::string_view name_, value_;
  };

  class const_iterator {
   public:
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const Fields* f, size_t i) : fields_(f), i_(i) {}
    Field operator*() const { return fields_->At(i_); }
    struct Arrow {
      Field f;
      const Field* operator->() const { return &f; }
    };
    Arrow operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

   private:
    const Fields* fields_ = nullptr;
    size_t i_ = 0;
  };

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }
  size_t size() const { return entries_.size(); }

  // Appends a field; `name` is kept as written.
  void insert(bhttp::field id, std::string_view name, std::string_view value);
  void insert(std::string_view name, std::string_view value);
  void insert(bhttp::field id, std::string_view value);
  // Replaces every field of that name by one, at the end.
  void set(std::string_view name, std::string_view value);
  void set(bhttp::field id, std::string_view value);
  void erase(bhttp::field id);
  // Sets Content-Length to `n`.
  void content_length(uint64_t n);
  // Room for `bytes` of names and values.
  void reserve(size_t bytes);

  // The first value of that name, or empty.
  std::string_view operator[](std::string_view name) const;
  std::string_view operator[](bhttp::field id) const;
  const_iterator find(std::string_view name) const;
  const_iterator find(bhttp::field id) const;
  size_t count(std::string_view name) const;

 private:
  struct Entry {
    uint32_t name_at;
    uint32_t value_at;
    uint32_t value_len;
    uint16_t name_len;
    bhttp::field id;
  };
  Field At(size_t i) const;
  bool Matches(const Entry& e, bhttp::field id, std::string_view name) const;
  size_t Find(bhttp::field id, std::string_view name) const;
  void Erase(bhttp::field id, std::string_view name);

  // Room for the fields of most replies and the index of most requests without an
  // allocation.
  boost::container::small_vector<char, 128> data_;
  boost::container::small_vector<Entry, 12> entries_;
};

class Request : public Fields {
 public:
  Request() = default;
  Request(bhttp::verb v, std::string_view target, unsigned version) : version_(version) {
    method(v);
    this->target(target);
  }
  bhttp::verb method() const { return verb_; }
  void method(bhttp::verb v);
  std::string_view method_string() const { return method_; }
  void method_string(std::string_view s);
  std::string_view target() const { return target_; }
  void target(std::string_view t) { target_.assign(t); }
  unsigned version() const { return version_; }
  void version(unsigned v) { version_ = v; }
  // Whether the client wants the connection kept after this request: HTTP/1.1 unless it
  // says "close", HTTP/1.0 only when it says "keep-alive".
  bool keep_alive() const;
  // Declares the body's framing (for requests made by hand).
  void chunked(bool on);
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }

 private:
  bhttp::verb verb_ = bhttp::verb::unknown;
  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  std::string body_;
};

class Response : public Fields {
 public:
  Response() = default;
  explicit Response(bhttp::status s, unsigned version = 11) : status_(s), version_(version) {}
  bhttp::status result() const { return status_; }
  void result(bhttp::status s) { status_ = s; }
  unsigned result_int() const { return static_cast<unsigned>(status_); }
  unsigned version() const { return version_; }
  void version(unsigned v) { version_ = v; }
  // Says whether the connection stays open after this reply, in the form the version
  // needs: HTTP/1.1 says "Connection: close" when it does not, HTTP/1.0 "keep-alive" when
  // it does.
  void keep_alive(bool on);
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }
  // Sets Content-Length from the body.
  void prepare_payload();
  // The status line and header fields as they go on the wire, ending with the blank line.
  void AppendHead(std::string& out) const;

 private:
  bhttp::status status_ = bhttp::status::ok;
  unsigned version_ = 11;
  std::string body_;
};

}  // namespace platform::http
