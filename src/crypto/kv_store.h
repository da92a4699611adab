#pragma once
// The key-value table of the profile's local store, as the cryptography layer reaches it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"

namespace ravik::crypto {

// Implemented by the local store. Callers hold it by std::shared_ptr and pass that by value into
// coroutines, so the store outlives every operation in flight; key and value are taken by value
// for the same reason. Errors are the store's own and are passed on unchanged.
class KvStore {
 public:
  virtual ~KvStore() = default;
  // The value of `key`, or nothing when the key has no row.
  virtual AsyncResult<std::optional<Bytes>> get(std::string key) = 0;
  // Inserts the row, or replaces its value.
  virtual AsyncResult<void> put(std::string key, Bytes value) = 0;
  // Inserts or replaces every row in one write: all of them are kept, or none is.
  virtual AsyncResult<void> put_all(std::vector<std::pair<std::string, Bytes>> rows) = 0;
};

}  // namespace ravik::crypto
