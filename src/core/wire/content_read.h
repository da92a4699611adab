#pragma once
// Quiet reading of a message content record: the whole body is one JSON value, either an object
// (keys matched exactly, unknown keys skipped, a repeated asked-for key refused) or an array of
// the record's fields in their declared order. A body that does not read is simply not that
// record: the readers built on this return none, never an error.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace ravik::wire {

// The members of one content record, whichever form it came in. Errors only tell the caller
// to give up; their texts are never shown.
class ContentFields {
 public:
  virtual ~ContentFields() = default;

  // Required: missing or null fails.
  virtual Result<std::string> str(std::string_view key) const = 0;
  virtual Result<std::int64_t> i64(std::string_view key) const = 0;
  virtual Result<bool> boolean(std::string_view key) const = 0;
  // Optional: missing or null gives none.
  virtual Result<std::optional<std::string>> opt_str(std::string_view key) const = 0;
  // Defaulted: missing gives `fallback`; null fails like any other wrong value.
  virtual Result<std::string> str_or(std::string_view key, std::string_view fallback) const = 0;
  virtual Result<bool> bool_or(std::string_view key, bool fallback) const = 0;
};

namespace detail {
bool read_content_erased(std::string_view body, std::string_view record,
                         std::span<const std::string_view> fields,
                         const std::function<Result<void>(const ContentFields&)>& read);
}  // namespace detail

// Reads `body` as the record named `record` whose fields, in declared order, are `fields` (the
// order matters only for the array form, which may leave out trailing fields but not add any).
template <class T, class F>
std::optional<T> read_content_record(std::string_view body, std::string_view record,
                                     std::span<const std::string_view> fields, F&& read) {
  std::optional<T> out;
  auto step = [&](const ContentFields& f) -> Result<void> {
    Result<T> r = read(f);
    if (!r) return fail(std::move(r).error());
    out.emplace(std::move(*r));
    return {};
  };
  if (!detail::read_content_erased(body, record, fields, step)) return std::nullopt;
  return out;
}

// The plain substring test that label-led readers run before reading at all.
inline bool mentions_label(std::string_view body, std::string_view label) {
  return body.find(label) != std::string_view::npos;
}

// `text` as a JSON string: quotes, backslashes and control characters escaped, other characters
// as they are; a byte that is not UTF-8 becomes U+FFFD rather than stopping the writer.
std::string json_quoted(std::string_view text);

}  // namespace ravik::wire
