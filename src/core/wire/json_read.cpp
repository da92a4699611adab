#include "core/wire/json_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "base/json_bounded.h"
#include "base/json_limits.h"
#include "core/wire/b64.h"

namespace ravik::wire {

namespace {

using nlohmann::json;

// What the DOM forgets about one object or array of a body: where its members were and which
// keys came more than once. Kept flat, so that its cost stays a small part of the DOM's own.
struct ContainerInfo {
  std::size_t end = 0;  // just after the closing bracket
  // Where each element (arrays) or member (objects, in the object's key order) began: a range
  // of DocInfo::spots.
  std::uint32_t first_spot = 0;
  std::uint32_t spot_count = 0;
  // The keys given more than once: a range of DocInfo::repeated.
  std::uint32_t first_repeat = 0;
  std::uint32_t repeat_count = 0;
};

struct DocInfo {
  std::vector<ContainerInfo> containers;  // in the order they were opened
  // The heap address of each container's storage, which stays put when the json value holding
  // it is moved, with its record; sorted by address once the body is read.
  std::vector<std::pair<const void*, std::uint32_t>> by_address;
  std::vector<std::size_t> spots;
  std::vector<std::string> repeated;
  std::size_t root_spot = 0;

  // A container replaced by a repeated key is freed, and its address may be taken by a later
  // one: of the records of one address only the latest can be alive.
  void index() {
    std::sort(by_address.begin(), by_address.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return std::less<const void*>()(a.first, b.first);
      return a.second < b.second;
    });
    std::size_t kept = 0;
    for (const auto& entry : by_address) {
      if (kept > 0 && by_address[kept - 1].first == entry.first) {
        by_address[kept - 1] = entry;
      } else {
        by_address[kept++] = entry;
      }
    }
    by_address.resize(kept);
    by_address.shrink_to_fit();
  }

  const ContainerInfo* find(const void* key) const {
    auto it = std::lower_bound(by_address.begin(), by_address.end(), key, [](const auto& entry, const void* k) {
      return std::less<const void*>()(entry.first, k);
    });
    if (it == by_address.end() || it->first != key) return nullptr;
    return &containers[it->second];
  }

  std::span<const std::size_t> spots_of(const ContainerInfo& info) const {
    return std::span<const std::size_t>(spots).subspan(info.first_spot, info.spot_count);
  }
  std::span<const std::string> repeats_of(const ContainerInfo& info) const {
    return std::span<const std::string>(repeated).subspan(info.first_repeat, info.repeat_count);
  }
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
  return t_doc->find(key);
}

// Where the member `key` of `object` stood in the body, when known. Its spot is found by its
// rank among the object's keys; asked only to place a fault.
std::optional<std::size_t> member_spot(const json& object, std::string_view key) {
  const ContainerInfo* info = info_of(object);
  if (info == nullptr) return std::nullopt;
  const auto& members = object.get_ref<const json::object_t&>();
  auto it = members.find(std::string(key));
  if (it == members.end()) return std::nullopt;
  const auto rank = static_cast<std::size_t>(std::distance(members.begin(), it));
  const auto spots = t_doc->spots_of(*info);
  if (rank >= spots.size()) return std::nullopt;
  return spots[rank];
}

// Whether `key` was given more than once in the object.
bool is_repeated(const ContainerInfo& info, std::string_view key) {
  for (const auto& r : t_doc->repeats_of(info)) {
    if (r == key) return true;
  }
  return false;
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
  bool string(std::string& v) {
    if (!afford(json_text_cost(v.size()))) return false;
    return scalar(json(std::move(v)));
  }
  bool binary(json::binary_t&) { return false; }  // never produced by the text format

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    // The member's place in the DOM and the note of where it stood.
    if (!afford(kJsonMemberCost + 2 * json_text_cost(k.size()) + 24)) return false;
    Level& level = levels_[depth_ - 1];
    auto& members = level.value->get_ref<json::object_t&>();
    auto it = members.find(k);
    if (it != members.end()) {
      // The later value counts; the earlier one and the containers inside it are freed.
      level.repeats.push_back(k);
      it->second = nullptr;
      slot_ = &it->second;
    } else {
      slot_ = &members.emplace(k, nullptr).first->second;
    }
    key_ = std::move(k);
    return true;
  }

  // Drops what was gathered only while containers were open.
  void finish() {
    levels_.clear();
    levels_.shrink_to_fit();
    doc_.containers.shrink_to_fit();
    doc_.spots.shrink_to_fit();
    doc_.index();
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
  // An open container and what is gathered about it until it closes. Levels are kept and reused,
  // so their lists keep their capacity from one container to the next.
  struct Level {
    json* value = nullptr;
    std::uint32_t record = 0;
    std::vector<std::size_t> element_spots;
    std::vector<std::pair<std::string, std::size_t>> member_spots;  // in the order given
    std::vector<std::string> repeats;
  };

  std::size_t here() const { return static_cast<std::size_t>(*reach_ - begin_); }

  // Places a new value where the parser stands and notes its position in its container.
  json* put(json v) {
    if (depth_ == 0) {
      root = std::move(v);
      doc_.root_spot = here();
      return &root;
    }
    Level& parent = levels_[depth_ - 1];
    if (parent.value->is_array()) {
      auto& arr = parent.value->get_ref<json::array_t&>();
      arr.push_back(std::move(v));
      parent.element_spots.push_back(here());
      return &arr.back();
    }
    *slot_ = std::move(v);
    parent.member_spots.emplace_back(std::move(key_), here());
    return slot_;
  }

  // Charges the budget; a body past it is refused where the parser stands.
  bool afford(std::size_t cost) {
    if (budget_.charge(cost, here())) return true;
    fault = std::string(kJsonOverBudget);
    fault_spot = here();
    return false;
  }

  bool scalar(json v) {
    // The value and the note of where it stood.
    if (!afford(kJsonValueCost + 16)) return false;
    put(std::move(v));
    if (depth_ == 0) root_done = true;
    return true;
  }

  bool open(json::value_t type) {
    if (depth_ + 1 >= kJsonMaxDepth) {
      fault = "recursion limit exceeded";
      fault_spot = here();
      return false;
    }
    // The container, its storage and its notes.
    if (!afford(kJsonValueCost + kJsonContainerCost + sizeof(ContainerInfo) + 32)) return false;
    json* v = put(json(type));
    const auto record = static_cast<std::uint32_t>(doc_.containers.size());
    doc_.containers.emplace_back();
    doc_.by_address.emplace_back(container_key(*v), record);
    if (depth_ == levels_.size()) levels_.emplace_back();
    Level& level = levels_[depth_++];
    level.value = v;
    level.record = record;
    level.element_spots.clear();
    level.member_spots.clear();
    level.repeats.clear();
    return true;
  }

  bool close() {
    Level& level = levels_[--depth_];
    ContainerInfo& info = doc_.containers[level.record];
    info.end = here();
    info.first_spot = static_cast<std::uint32_t>(doc_.spots.size());
    if (level.value->is_array()) {
      doc_.spots.insert(doc_.spots.end(), level.element_spots.begin(), level.element_spots.end());
    } else {
      // In the object's own key order, a repeated key at the place of its last value.
      auto& members = level.member_spots;
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        doc_.spots.push_back(members[i].second);
      }
    }
    info.spot_count = static_cast<std::uint32_t>(doc_.spots.size() - info.first_spot);
    auto& repeats = level.repeats;
    std::sort(repeats.begin(), repeats.end());
    repeats.erase(std::unique(repeats.begin(), repeats.end()), repeats.end());
    info.first_repeat = static_cast<std::uint32_t>(doc_.repeated.size());
    info.repeat_count = static_cast<std::uint32_t>(repeats.size());
    for (auto& r : repeats) doc_.repeated.push_back(std::move(r));
    if (depth_ == 0) root_done = true;
    return true;
  }

  DocInfo& doc_;
  const char* const* reach_;
  const char* begin_;
  const char* end_;
  std::vector<Level> levels_;
  std::size_t depth_ = 0;
  json* slot_ = nullptr;
  std::string key_;
  JsonBudget budget_;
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
  // The notes count values in 32 bits; replies are bounded far below.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) return fail(decode_error(body, "body too large", 0));
  DocInfo doc;
  const char* reach = body.data();
  Builder builder(doc, &reach, body.data(), body.data() + body.size());
  JsonReachIter first(body.data(), &reach);
  JsonReachIter last(body.data() + body.size(), &reach);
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

  builder.finish();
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
      if (info && i < info->spot_count) spot = t_doc->spots_of(*info)[i];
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

Result<Bytes> read_b64_string(const nlohmann::json& value) {
  auto text = TRY(read_string(value));
  return from_b64(text);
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
  if (info && is_repeated(*info, key)) {
    return fail(fault_at(fmt::format("duplicate field `{}`", key), member_spot(*value_, key).value_or(info->end)));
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
