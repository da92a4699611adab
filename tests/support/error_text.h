#pragma once
// The error chain of a result for a failed assertion's message, "ok" when there is none.
#include <string>

namespace ravik {

template <class R>
std::string error_of(const R& result) {
  return result ? std::string("ok") : result.error().chain_text();
}

}  // namespace ravik
