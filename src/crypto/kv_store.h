#pragma once
// The key-value table of the profile's local store, as the cryptography layer reaches it.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "crypto/primitives.h"

namespace ravik::crypto {

// One record of the MLS state as it changed since the last write: its new value, or none when it
// is gone.
struct RecordChange {
  Bytes key;
  std::optional<SecretBytes> value;
};
using RecordChanges = std::vector<RecordChange>;

// One write of the MLS state: the changed records, with key-value rows that must be kept or lost
// together with them.
struct RecordWrite {
  std::shared_ptr<const RecordChanges> records;
  // Every stored record that `records` does not name goes.
  bool replace_all = false;
  // Written before the records, in order.
  std::vector<std::pair<std::string, Bytes>> rows;
  // Key-value rows removed in the same write.
  std::vector<std::string> erased_rows;
};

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
  // Every stored record of the MLS state. A store that keeps none has none.
  virtual AsyncResult<std::vector<std::pair<Bytes, Bytes>>> records();
  // The whole of `write` in one write: all of it is kept, or none. A store that keeps no records
  // refuses it.
  virtual AsyncResult<void> write_records(RecordWrite write);
};

}  // namespace ravik::crypto
