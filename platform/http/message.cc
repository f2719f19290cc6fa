/*
 * Stores header fields as bytes appended to one buffer, with an index entry of offsets and lengths
 * for each. Lookups scan the index in order and return views into the buffer, so a later insertion
 * can leave those views dangling. Setting a field removes its old entries and appends a new one,
 * which moves it to the end. Requests and responses derive their framing and connection fields
 * through these same operations.
 */
#include "platform/http/message.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <charconv>

namespace platform::http {
namespace {

using boost::beast::iequals;

// Whether a comma-separated token list (a Connection value) holds `token`.
bool HasToken(std::string_view list, std::string_view token) {
  // For "keep-alive, Close" and the token "close", the first pass takes "keep-alive" and drops 11
  // characters with the comma; the second trims " Close" and matches without regard to case.
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bhttp::field Id(std::string_view name) { return bhttp::string_to_field(name); }

}  // namespace

Fields::Field Fields::At(size_t i) const {
  const Entry& e = entries_[i];
  Field f;
  f.id_ = e.id;
  f.name_ = std::string_view(data_.data() + e.name_at, e.name_len);
  f.value_ = std::string_view(data_.data() + e.value_at, e.value_len);
  return f;
}

// Offsets, unlike pointers, stay right when the buffer grows and moves. In an empty buffer "Host"
// and "a.b" give name_at 0, name_len 4, value_at 4 and value_len 3. The name's length must fit in
// 16 bits, and neither view may point into this buffer.
void Fields::insert(bhttp::field id, std::string_view name, std::string_view value) {
  Entry e;
  e.id = id;
  e.name_at = static_cast<uint32_t>(data_.size());
  e.name_len = static_cast<uint16_t>(name.size());
  data_.insert(data_.end(), name.begin(), name.end());
  e.value_at = static_cast<uint32_t>(data_.size());
  e.value_len = static_cast<uint32_t>(value.size());
  data_.insert(data_.end(), value.begin(), value.end());
  entries_.push_back(e);
}

void Fields::insert(std::string_view name, std::string_view value) {
  insert(Id(name), name, value);
}

void Fields::insert(bhttp::field id, std::string_view value) {
  insert(id, bhttp::to_string(id), value);
}

void Fields::set(std::string_view name, std::string_view value) {
  Erase(bhttp::field::unknown, name);
  insert(Id(name), name, value);
}

void Fields::set(bhttp::field id, std::string_view value) {
  Erase(id, {});
  insert(id, value);
}

void Fields::erase(bhttp::field id) { Erase(id, {}); }

void Fields::reserve(size_t bytes) { data_.reserve(bytes); }

// A field is found by its id when one is asked for, else by its name (which also finds
// a known field asked for by name, without working out the name's id).
bool Fields::Matches(const Entry& e, bhttp::field id, std::string_view name) const {
  // The unknown id means "compare names", so a lookup by that id alone searches for an empty name,
  // not for fields Beast does not recognise.
  if (id != bhttp::field::unknown) return e.id == id;
  return e.name_len == name.size() &&
         iequals(std::string_view(data_.data() + e.name_at, e.name_len), name);
}

// Returns the index of the first match, or the number of entries when there is none, which is also
// the position of end().
size_t Fields::Find(bhttp::field id, std::string_view name) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (Matches(entries_[i], id, name)) return i;
  }
  return entries_.size();
}

void Fields::Erase(bhttp::field id, std::string_view name) {
  // The bytes of erased fields stay in the buffer until it is cleared: fields are erased
  // rarely, and only on replies being built.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return Matches(e, id, name); }),
                 entries_.end());
}

std::string_view Fields::operator[](std::string_view name) const {
  size_t i = Find(bhttp::field::unknown, name);
  return i < entries_.size() ? At(i).value() : std::string_view();
}

std::string_view Fields::operator[](bhttp::field id) const {
  size_t i = Find(id, {});
  return i < entries_.size() ? At(i).value() : std::string_view();
}

Fields::const_iterator Fields::find(std::string_view name) const {
  return {this, Find(bhttp::field::unknown, name)};
}

Fields::const_iterator Fields::find(bhttp::field id) const { return {this, Find(id, {})}; }

size_t Fields::count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return Matches(e, bhttp::field::unknown, name);
  }));
}

void Request::method(bhttp::verb v) {
  verb_ = v;
  method_.assign(bhttp::to_string(v));
}

// An unrecognised method leaves the verb unknown, while its text is kept as given.
void Request::method_string(std::string_view s) {
  verb_ = bhttp::string_to_verb(s);
  method_.assign(s);
}

bool Request::keep_alive() const {
  std::string_view connection = (*this)[bhttp::field::connection];
  if (version_ >= 11) return !HasToken(connection, "close");
  return HasToken(connection, "keep-alive");
}

void Fields::content_length(uint64_t n) {
  // The largest 64-bit number has 20 digits, so the conversion always fits.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  set(bhttp::field::content_length, std::string_view(buf, static_cast<size_t>(end - buf)));
}

void Request::chunked(bool on) {
  // Erasing first leaves at most one such field however often this is called; Content-Length is
  // not touched.
  erase(bhttp::field::transfer_encoding);
  if (on) insert(bhttp::field::transfer_encoding, "chunked");
}

// Where the version's default already says what is wanted, nothing is written, and a Connection
// field set earlier stays.
void Response::keep_alive(bool on) {
  if (version_ >= 11) {
    if (!on) set(bhttp::field::connection, "close");
  } else if (on) {
    set(bhttp::field::connection, "keep-alive");
  }
}

// Call it once the body is final, as a later change to the body does not update the field.
void Response::prepare_payload() { content_length(body_.size()); }

void Response::AppendHead(std::string& out) const {
  unsigned code = result_int();
  out += "HTTP/";
  // The version is two digits in one number: 11 gives "1.1" and 10 gives "1.0". The status is
  // split likewise, 404 into '4', '0' and '4'.
  out += static_cast<char>('0' + version_ / 10);
  out += '.';
  out += static_cast<char>('0' + version_ % 10);
  out += ' ';
  out += static_cast<char>('0' + code / 100 % 10);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out += bhttp::obsolete_reason(status_);
  out += "\r\n";
  for (const Field& f : *this) {
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace platform::http
