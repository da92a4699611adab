/*
 * Lets one record reader work on both JSON forms of a content record. read_content_erased parses
 * the body, wraps the value in ObjectFields or ArrayFields and passes that to the callback, which
 * asks for fields by name without knowing the form. A parse error, a bad field or a surplus
 * element all end as false. The callback is type-erased, so the template in the header needs no
 * JSON type.
 */
#include "core/wire/content_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/wire/json_read.h"

namespace ravik::wire {
namespace {

using nlohmann::json;

// The record's fields by key; each call goes straight to the opened object.
class ObjectFields final : public ContentFields {
 public:
  explicit ObjectFields(Object o) : o_(std::move(o)) {}

  Result<std::string> str(std::string_view key) const override { return o_.str(key); }
  Result<std::int64_t> i64(std::string_view key) const override { return o_.i64(key); }
  Result<bool> boolean(std::string_view key) const override { return o_.boolean(key); }
  Result<std::optional<std::string>> opt_str(std::string_view key) const override {
    return o_.opt_str(key);
  }
  Result<std::string> str_or(std::string_view key, std::string_view fallback) const override {
    return o_.str_or(key, fallback);
  }
  Result<bool> bool_or(std::string_view key, bool fallback) const override {
    return o_.bool_or(key, fallback);
  }

 private:
  Object o_;
};

// The record's fields by position.
class ArrayFields final : public ContentFields {
 public:
  // Keeps references to both arguments, so it must not outlive the parsed value or the field list;
  // read_content_erased uses it only as a temporary during the callback.
  ArrayFields(const json& array, std::span<const std::string_view> fields)
      : array_(array), fields_(fields) {}

  Result<std::string> str(std::string_view key) const override {
    return read_string(*TRY(required(key)));
  }
  Result<std::int64_t> i64(std::string_view key) const override {
    return read_i64(*TRY(required(key)));
  }
  Result<bool> boolean(std::string_view key) const override {
    return read_bool(*TRY(required(key)));
  }
  Result<std::optional<std::string>> opt_str(std::string_view key) const override {
    const json* v = TRY(at(key));
    // A null element counts as absent here, while str_or and bool_or use their fallback only when
    // the array ends early.
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(TRY(read_string(*v)));
  }
  Result<std::string> str_or(std::string_view key, std::string_view fallback) const override {
    const json* v = TRY(at(key));
    if (v == nullptr) return std::string(fallback);
    return read_string(*v);
  }
  Result<bool> bool_or(std::string_view key, bool fallback) const override {
    const json* v = TRY(at(key));
    if (v == nullptr) return fallback;
    return read_bool(*v);
  }

 private:
  // The element of `key`, or nullptr when the array stops before it.
  Result<const json*> at(std::string_view key) const {
    // The position in the field list is the index in the array. With fields kind, from, inner, the
    // key "inner" is index 2, so a two-element array yields nullptr. A key outside the list is an
    // error even for the optional and defaulted getters.
    const auto it = std::find(fields_.begin(), fields_.end(), key);
    if (it == fields_.end()) return fail(fmt::format("no field `{}` in this record", key));
    const auto index = static_cast<std::size_t>(it - fields_.begin());
    if (index >= array_.size()) return static_cast<const json*>(nullptr);
    return &array_[index];
  }
  Result<const json*> required(std::string_view key) const {
    const json* v = TRY(at(key));
    if (v == nullptr) return fail(fmt::format("missing field `{}`", key));
    return v;
  }

  const json& array_;
  std::span<const std::string_view> fields_;
};

}  // namespace

namespace detail {

bool read_content_erased(std::string_view body, std::string_view record,
                         std::span<const std::string_view> fields,
                         const std::function<Result<void>(const ContentFields&)>& read) {
  auto done = read_body<bool>(body, [&](const json& value) -> Result<bool> {
    if (value.is_array()) {
      // Only surplus elements are refused here; a short array fails later, when the callback asks
      // for a required field it lacks.
      if (value.size() > fields.size()) return fail("trailing elements");
      TRY(read(ArrayFields(value, fields)));
      return true;
    }
    TRY(read(ObjectFields(TRY(Object::open(value, record)))));
    return true;
  });
  return done.has_value();
}

}  // namespace detail

std::string json_quoted(std::string_view text) {
  // The false keeps non-ASCII characters unescaped, and without the replace handler dump would
  // throw on invalid UTF-8.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace ravik::wire
