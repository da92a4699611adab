/*
 * Walks the causes from the outermost error inward, giving "save: disk full", say.
 */
#include "base/result.h"

namespace ravik {

std::string Error::chain_text() const {
  std::string out = text_;
  for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
    out += ": ";
    out += e->text_;
  }
  return out;
}

}  // namespace ravik
