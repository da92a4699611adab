#pragma once
// Strict, quiet reading of JSON records: typed members, unknown members skipped, a repeated named
// member refused, and errors that name the fault and where reading stopped.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "common/uuid.h"

namespace ravik::wire {

using common::Uuid;

// Where a reading fault was found: a byte offset into the body being read. Attached to the
// faults of readers that run inside read_body; read_body turns it into line and column.
struct JsonSpot {
  std::size_t offset = 0;
};

// The text of read_body's own error; its cause holds "<fault> at line L column C".
inline constexpr std::string_view kDecodeBodyError = "error decoding response body";

namespace detail {
Result<void> read_body_erased(std::string_view body,
                              const std::function<Result<void>(const nlohmann::json&)>& read);
Result<void> for_each_element(const nlohmann::json& value, std::string_view expected,
                              const std::function<Result<void>(const nlohmann::json&)>& each);
}  // namespace detail

// Reads a reply body: exactly one JSON value with optional blanks around it, no object or array
// nested 128 or more deep, then `read` on it. A repeated key of an object is refused when a
// record asks for that key; for maps the later value counts. Any fault gives kDecodeBodyError
// whose cause is "<fault> at line L column C".
template <class T, class F>
Result<T> read_body(std::string_view body, F&& read) {
  std::optional<T> out;
  auto step = [&](const nlohmann::json& value) -> Result<void> {
    auto r = read(value);
    if (!r) return fail(std::move(r).error());
    out.emplace(std::move(*r));
    return {};
  };
  auto done = detail::read_body_erased(body, step);
  if (!done) return fail(std::move(done).error());
  return std::move(*out);
}

// Scalar readers of a value on its own (list elements, map values). `what` in the error texts
// is the expected type.
Result<std::string> read_string(const nlohmann::json& value);
// A string of standard base64, decoded.
Result<Bytes> read_b64_string(const nlohmann::json& value);
Result<Uuid> read_uuid(const nlohmann::json& value);
Result<std::int64_t> read_i64(const nlohmann::json& value);
Result<std::uint64_t> read_u64(const nlohmann::json& value);
Result<std::int32_t> read_i32(const nlohmann::json& value);
Result<bool> read_bool(const nlohmann::json& value);
// Any JSON number, integer or fraction.
Result<double> read_number(const nlohmann::json& value);

// The elements of a JSON array, each through `read`; one bad element fails the whole list.
template <class T, class F>
Result<std::vector<T>> read_list(const nlohmann::json& value, F&& read) {
  std::vector<T> out;
  auto each = [&](const nlohmann::json& element) -> Result<void> {
    auto r = read(element);
    if (!r) return fail(std::move(r).error());
    out.push_back(std::move(*r));
    return {};
  };
  auto done = detail::for_each_element(value, "a sequence", each);
  if (!done) return fail(std::move(done).error());
  return out;
}

// The members of a JSON object, in key order, each value through `read`; for map documents.
Result<void> for_each_member(
    const nlohmann::json& value, std::string_view expected,
    const std::function<Result<void>(const std::string& key, const nlohmann::json&)>& each);

// One JSON object read as the record `record` (named "struct <record>" in errors). Members the
// record does not ask for are never looked at.
class Object {
 public:
  static Result<Object> open(const nlohmann::json& value, std::string_view record);

  // Required: missing is "missing field `key`", null a type error.
  Result<std::string> str(std::string_view key) const;
  Result<Uuid> uuid(std::string_view key) const;
  Result<std::int64_t> i64(std::string_view key) const;
  Result<std::int32_t> i32(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;

  // Optional: missing or null gives none.
  Result<std::optional<std::string>> opt_str(std::string_view key) const;
  Result<std::optional<Uuid>> opt_uuid(std::string_view key) const;
  Result<std::optional<std::int64_t>> opt_i64(std::string_view key) const;
  Result<std::optional<std::int32_t>> opt_i32(std::string_view key) const;

  // Defaulted: missing gives `fallback`; null is a type error like any other wrong value.
  Result<std::string> str_or(std::string_view key, std::string_view fallback) const;
  Result<std::int32_t> i32_or(std::string_view key, std::int32_t fallback) const;
  Result<bool> bool_or(std::string_view key, bool fallback) const;

  // A required member read by `read` (a nested record, or a list through read_list).
  template <class T, class F>
  Result<T> get(std::string_view key, F&& read) const {
    auto v = required(key);
    if (!v) return fail(std::move(v).error());
    Result<T> r = read(**v);
    if (!r) return fail(placed(key, std::move(r).error()));
    return r;
  }
  // An optional member read by `read`: missing or null gives none.
  template <class T, class F>
  Result<std::optional<T>> get_opt(std::string_view key, F&& read) const {
    auto v = optional(key);
    if (!v) return fail(std::move(v).error());
    if (*v == nullptr) return std::optional<T>();
    Result<T> r = read(**v);
    if (!r) return fail(placed(key, std::move(r).error()));
    return std::optional<T>(std::move(*r));
  }
  // A required list of elements read by `read`.
  template <class T, class F>
  Result<std::vector<T>> list(std::string_view key, F&& read) const {
    auto v = required(key);
    if (!v) return fail(std::move(v).error());
    auto r = read_list<T>(**v, std::forward<F>(read));
    if (!r) return fail(placed(key, std::move(r).error()));
    return r;
  }

  const std::string& record() const { return record_; }

 private:
  Object(const nlohmann::json* value, std::string record) : value_(value), record_(std::move(record)) {}
  // The member, or none when absent; a repeated key is an error.
  Result<const nlohmann::json*> lookup(std::string_view key) const;
  // The member; absent is a missing-field error.
  Result<const nlohmann::json*> required(std::string_view key) const;
  // The member, or nullptr when absent or null.
  Result<const nlohmann::json*> optional(std::string_view key) const;
  // The member, or nullptr when absent (null is returned as a value).
  Result<const nlohmann::json*> defaulted(std::string_view key) const;
  // The fault of a member's value, placed at that member when it has no place yet.
  Error placed(std::string_view key, Error e) const;

  const nlohmann::json* value_;
  std::string record_;
};

}  // namespace ravik::wire
