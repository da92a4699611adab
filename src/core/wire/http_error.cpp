#include "core/wire/http_error.h"

#include <utility>

#include "i18n/i18n.h"

namespace ravik::wire {

std::string http_error_text(const HttpError& error) {
  // The status goes in as text: a number argument would be formatted by locale rules.
  return format_message(i18n::current_language(), "core-http-error",
                        {{"status", std::to_string(error.status)}, {"body", error.body}});
}

Error http_error(HttpError error) {
  std::string text = http_error_text(error);
  return Error::with(std::move(text), std::move(error));
}

}  // namespace ravik::wire
