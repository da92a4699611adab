#include "core/wire/json_read.h"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "base/json_limits.h"

namespace ravik::wire {

namespace {

using nlohmann::json;

// What the DOM forgets about one object or array of a body: where its members were and which
// keys came more than once.
struct ContainerInfo {
  std::size_t start = 0;  // just after the opening bracket
  std::size_t end = 0;    // just after the closing bracket
  std::unordered_map<std::string, std::size_t> member_spot;
  std::vector<std::size_t> element_spot;
  std::unordered_set<std::string> repeated;
};

// Keyed by the heap address of the container's storage, which stays put when the json value
// holding it is moved.
struct DocInfo {
  std::unordered_map<const void*, ContainerInfo> containers;
  std::size_t root_spot = 0;
};

// The document whose readers are running on this thread, if any. Readers are synchronous, so a
// scoped thread-local keeps their signature a plain function of the JSON value.
thread_local const DocInfo* t_doc = nullptr;

const void* container_key(const json& v) {
  if (v.is_object()) return v.get_ptr<const json::object_t*>();
  if (v.is_array()) return v.get_ptr<const json::array_t*>();
  return nullptr;
}

const ContainerInfo* info_of(const json& v) {
  if (t_doc == nullptr) return nullptr;
  const void* key = container_key(v);
  if (key == nullptr) return nullptr;
  auto it = t_doc->containers.find(key);
  return it == t_doc->containers.end() ? nullptr : &it->second;
}

// Where the member `key` of `object` stood in the body, when known.
std::optional<std::size_t> member_spot(const json& object, std::string_view key) {
  const ContainerInfo* info = info_of(object);
  if (info == nullptr) return std::nullopt;
  auto it = info->member_spot.find(std::string(key));
  if (it == info->member_spot.end()) return std::nullopt;
  return it->second;
}

Error fault_at(std::string text, std::optional<std::size_t> spot) {
  if (!spot) return Error(std::move(text));
  return Error::with(std::move(text), JsonSpot{*spot});
}

// Gives a fault without a place the place of the value it is about.
Error place(Error e, std::optional<std::size_t> spot) {
  if (!spot || e.find<JsonSpot>() != nullptr || e.cause() != nullptr) return e;
  return Error::with(e.text(), JsonSpot{*spot});
}

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string:
      // Replacing keeps a text of bad UTF-8 (possible in a value built by hand) from throwing.
      return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::object:
      return "map";
    case json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

Error invalid_type(const json& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

std::string uuid_fault(std::string_view text) {
  switch (text.size()) {
    case 32:
    case 36:
    case 38:
    case 45:
      return "invalid character or group layout";
    default:
      return fmt::format("invalid length: expected one of [32, 36, 38, 45] characters, found {}",
                         text.size());
  }
}

// Builds the DOM from the parser's events, noting positions, repeated keys and depth.
class Builder {
 public:
  Builder(DocInfo& doc, const char* const* reach, const char* begin, const char* end)
      : doc_(doc), reach_(reach), begin_(begin), end_(end) {}

  json root;
  bool root_done = false;
  std::optional<std::string> fault;
  std::size_t fault_spot = 0;

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return scalar(json(v)); }
  bool string(std::string& v) { return scalar(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }  // never produced by the text format

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    json& obj = *stack_.back();
    auto& objects = obj.get_ref<json::object_t&>();
    auto it = objects.find(k);
    if (it != objects.end()) {
      doc_.containers[container_key(obj)].repeated.insert(k);
      // The earlier value is replaced: its containers must not haunt a later one at the same
      // address.
      forget(it->second);
      it->second = nullptr;
      slot_ = &it->second;
    } else {
      slot_ = &objects[k];
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (root_done) {
      fault = "trailing characters";
    } else if (*reach_ == end_) {
      fault = "EOF while parsing a value";
    } else {
      // "[json.exception.parse_error.101] parse error at line 1, column 2: <what>"
      std::string_view what = ex.what();
      const auto colon = what.find(": ");
      fault = std::string(colon == std::string_view::npos ? what : what.substr(colon + 2));
    }
    fault_spot = here();
    return false;
  }

 private:
  std::size_t here() const { return static_cast<std::size_t>(*reach_ - begin_); }

  // Places a new value where the parser stands and notes its position in its container.
  json* put(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      doc_.root_spot = here();
      return &root;
    }
    json& parent = *stack_.back();
    auto& pinfo = doc_.containers[container_key(parent)];
    if (parent.is_array()) {
      auto& arr = parent.get_ref<json::array_t&>();
      arr.push_back(std::move(v));
      pinfo.element_spot.push_back(here());
      return &arr.back();
    }
    *slot_ = std::move(v);
    pinfo.member_spot[key_] = here();
    return slot_;
  }

  bool scalar(json v) {
    put(std::move(v));
    if (stack_.empty()) root_done = true;
    return true;
  }

  bool open(json::value_t type) {
    if (stack_.size() + 1 >= kJsonMaxDepth) {
      fault = "recursion limit exceeded";
      fault_spot = here();
      return false;
    }
    json* v = put(json(type));
    doc_.containers[container_key(*v)].start = here();
    stack_.push_back(v);
    return true;
  }

  bool close() {
    doc_.containers[container_key(*stack_.back())].end = here();
    stack_.pop_back();
    if (stack_.empty()) root_done = true;
    return true;
  }

  void forget(const json& v) {
    const void* key = container_key(v);
    if (key == nullptr) return;
    for (const auto& child : v) forget(child);
    doc_.containers.erase(key);
  }

  DocInfo& doc_;
  const char* const* reach_;
  const char* begin_;
  const char* end_;
  std::vector<json*> stack_;
  json* slot_ = nullptr;
  std::string key_;
};

// Walks the body for the parser and remembers how far it has read.
class CountingIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIter(const char* p, const char** reach) : p_(p), reach_(reach) {}
  reference operator*() const { return *p_; }
  CountingIter& operator++() {
    ++p_;
    if (p_ > *reach_) *reach_ = p_;
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIter& a, const CountingIter& b) { return a.p_ == b.p_; }

 private:
  const char* p_;
  const char** reach_;
};

std::string with_line_column(std::string_view body, std::string_view fault, std::size_t offset) {
  offset = std::min(offset, body.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (body[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", fault, line, offset - line_start);
}

Error decode_error(std::string_view body, std::string_view fault, std::size_t offset) {
  return Error(with_line_column(body, fault, offset)).context(std::string(kDecodeBodyError));
}

}  // namespace

namespace detail {

Result<void> read_body_erased(std::string_view body,
                              const std::function<Result<void>(const nlohmann::json&)>& read) {
  // The parser would skip a byte order mark; a reply body is the JSON value and blanks only.
  if (body.starts_with("\xEF\xBB\xBF")) return fail(decode_error(body, "expected value", 1));
  DocInfo doc;
  const char* reach = body.data();
  Builder builder(doc, &reach, body.data(), body.data() + body.size());
  CountingIter first(body.data(), &reach);
  CountingIter last(body.data() + body.size(), &reach);
  bool ok = false;
  try {
    ok = json::sax_parse(first, last, &builder);
  } catch (const std::exception& ex) {
    return fail(decode_error(body, ex.what(), static_cast<std::size_t>(reach - body.data())));
  }
  if (!ok) {
    if (!builder.fault) return fail(decode_error(body, "invalid JSON", builder.fault_spot));
    return fail(decode_error(body, *builder.fault, builder.fault_spot));
  }

  const DocInfo* saved = t_doc;
  t_doc = &doc;
  auto r = read(builder.root);
  t_doc = saved;
  if (!r) {
    const auto* spot = r.error().find<JsonSpot>();
    return fail(decode_error(body, r.error().text(), spot ? spot->offset : doc.root_spot));
  }
  return {};
}

Result<void> for_each_element(const nlohmann::json& value, std::string_view expected,
                              const std::function<Result<void>(const nlohmann::json&)>& each) {
  if (!value.is_array()) return fail(invalid_type(value, expected));
  const ContainerInfo* info = info_of(value);
  std::size_t i = 0;
  for (const auto& element : value) {
    auto r = each(element);
    if (!r) {
      std::optional<std::size_t> spot;
      if (info && i < info->element_spot.size()) spot = info->element_spot[i];
      return fail(place(std::move(r).error(), spot));
    }
    ++i;
  }
  return {};
}

}  // namespace detail

Result<std::string> read_string(const nlohmann::json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<Uuid> read_uuid(const nlohmann::json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "UUID text"));
  const auto& text = value.get_ref<const std::string&>();
  auto id = common::parse_uuid(text);
  if (!id) return fail(fmt::format("UUID parsing failed: {}", uuid_fault(text)));
  return *id;
}

Result<std::int64_t> read_i64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(fmt::format("invalid value: integer `{}`, expected i64", u));
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return fail(invalid_type(value, "i64"));
}

Result<std::uint64_t> read_u64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    return fail(fmt::format("invalid value: integer `{}`, expected u64", value.get<std::int64_t>()));
  }
  return fail(invalid_type(value, "u64"));
}

Result<std::int32_t> read_i32(const nlohmann::json& value) {
  if (!value.is_number_integer()) return fail(invalid_type(value, "i32"));
  const bool fits = value.is_number_unsigned()
                        ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT32_MAX)
                        : (value.get<std::int64_t>() >= INT32_MIN && value.get<std::int64_t>() <= INT32_MAX);
  if (!fits) return fail(fmt::format("invalid value: integer `{}`, expected i32", value.dump()));
  return static_cast<std::int32_t>(value.get<std::int64_t>());
}

Result<bool> read_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<double> read_number(const nlohmann::json& value) {
  if (!value.is_number()) return fail(invalid_type(value, "a number"));
  return value.get<double>();
}

Result<void> for_each_member(
    const nlohmann::json& value, std::string_view expected,
    const std::function<Result<void>(const std::string& key, const nlohmann::json&)>& each) {
  if (!value.is_object()) return fail(invalid_type(value, expected));
  for (const auto& [key, member] : value.items()) {
    auto r = each(key, member);
    if (!r) return fail(place(std::move(r).error(), member_spot(value, key)));
  }
  return {};
}

Result<Object> Object::open(const nlohmann::json& value, std::string_view record) {
  const std::string name = fmt::format("struct {}", record);
  if (!value.is_object()) return fail(invalid_type(value, name));
  return Object(&value, name);
}

Result<const nlohmann::json*> Object::lookup(std::string_view key) const {
  const std::string k(key);
  const ContainerInfo* info = info_of(*value_);
  if (info && info->repeated.contains(k)) {
    auto it = info->member_spot.find(k);
    return fail(fault_at(fmt::format("duplicate field `{}`", key),
                         it == info->member_spot.end() ? info->end : it->second));
  }
  auto it = value_->find(k);
  if (it == value_->end()) return static_cast<const nlohmann::json*>(nullptr);
  return &*it;
}

Result<const nlohmann::json*> Object::required(std::string_view key) const {
  auto v = TRY(lookup(key));
  if (v == nullptr) {
    const ContainerInfo* info = info_of(*value_);
    return fail(fault_at(fmt::format("missing field `{}`", key),
                         info ? std::optional<std::size_t>(info->end) : std::nullopt));
  }
  return v;
}

Result<const nlohmann::json*> Object::optional(std::string_view key) const {
  auto v = TRY(lookup(key));
  if (v != nullptr && v->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  return v;
}

Result<const nlohmann::json*> Object::defaulted(std::string_view key) const { return lookup(key); }

Error Object::placed(std::string_view key, Error e) const {
  return place(std::move(e), member_spot(*value_, key));
}

namespace {

// Runs a scalar reader on a member and gives its fault the member's place.
template <class T>
Result<T> member_value(const nlohmann::json& object, std::string_view key, const nlohmann::json& v,
                       Result<T> (*read)(const nlohmann::json&)) {
  auto r = read(v);
  if (r) return r;
  return fail(place(std::move(r).error(), member_spot(object, key)));
}

}  // namespace

#define RAVIK_REQUIRED_MEMBER(NAME, TYPE, READER)                 \
  Result<TYPE> Object::NAME(std::string_view key) const {         \
    auto v = TRY(required(key));                                  \
    return member_value<TYPE>(*value_, key, *v, READER);          \
  }
#define RAVIK_OPTIONAL_MEMBER(NAME, TYPE, READER)                              \
  Result<std::optional<TYPE>> Object::NAME(std::string_view key) const {       \
    auto v = TRY(optional(key));                                               \
    if (v == nullptr) return std::optional<TYPE>();                            \
    return std::optional<TYPE>(TRY(member_value<TYPE>(*value_, key, *v, READER))); \
  }

RAVIK_REQUIRED_MEMBER(str, std::string, read_string)
RAVIK_REQUIRED_MEMBER(uuid, Uuid, read_uuid)
RAVIK_REQUIRED_MEMBER(i64, std::int64_t, read_i64)
RAVIK_REQUIRED_MEMBER(i32, std::int32_t, read_i32)
RAVIK_REQUIRED_MEMBER(boolean, bool, read_bool)
RAVIK_OPTIONAL_MEMBER(opt_str, std::string, read_string)
RAVIK_OPTIONAL_MEMBER(opt_uuid, Uuid, read_uuid)
RAVIK_OPTIONAL_MEMBER(opt_i64, std::int64_t, read_i64)
RAVIK_OPTIONAL_MEMBER(opt_i32, std::int32_t, read_i32)

#undef RAVIK_REQUIRED_MEMBER
#undef RAVIK_OPTIONAL_MEMBER

Result<std::string> Object::str_or(std::string_view key, std::string_view fallback) const {
  auto v = TRY(defaulted(key));
  if (v == nullptr) return std::string(fallback);
  return member_value<std::string>(*value_, key, *v, read_string);
}

Result<std::int32_t> Object::i32_or(std::string_view key, std::int32_t fallback) const {
  auto v = TRY(defaulted(key));
  if (v == nullptr) return fallback;
  return member_value<std::int32_t>(*value_, key, *v, read_i32);
}

Result<bool> Object::bool_or(std::string_view key, bool fallback) const {
  auto v = TRY(defaulted(key));
  if (v == nullptr) return fallback;
  return member_value<bool>(*value_, key, *v, read_bool);
}

}  // namespace ravik::wire
