#pragma once
// The error payload of a node reply with a non-success status.
#include <cstdint>
#include <string>

#include "base/result.h"

namespace ravik::wire {

struct HttpError {
  std::uint16_t status = 0;
  std::string body;  // the reply body as text
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

// "core-http-error" in the current language, with the status and the body.
std::string http_error_text(const HttpError& error);

// An error whose text is http_error_text and whose payload is the HttpError, found again with
// err.find<HttpError>() through any context put on top of it.
Error http_error(HttpError error);

}  // namespace ravik::wire
