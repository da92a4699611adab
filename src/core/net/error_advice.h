#pragma once
// What a person is told when a request to the node fails: what failed and what they can do,
// in the interface's language. The raw text (curl's words, a proxy's page) is for the log.
#include <string>

#include "base/result.h"

namespace ravik::net {

// A certificate this computer does not trust, a proxy's refusal of a body (413) and a proxy's
// error page each get their advice; any other error keeps its own text.
std::string advised_error_text(const Error& error);

}  // namespace ravik::net
