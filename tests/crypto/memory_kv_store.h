/*
 * Keeps two separate maps behind the KvStore interface, one of string-keyed rows and one of
 * byte-keyed records, and completes each call from them directly. The failure switches are tested
 * before a map is touched, so a failed write leaves both maps as they were. Maps, switches and
 * counters are public, so a test can prepare contents, break the store midway and look at what was
 * written.
 */
#pragma once
// A KvStore held in memory, for tests, with switches that make its operations fail.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/kv_store.h"
#include "crypto/mls/group.h"

namespace ravik::crypto::testing {

class MemoryKvStore final : public KvStore {
 public:
  AsyncResult<std::optional<Bytes>> get(std::string key) override {
    // Counted before the failure switch is tested, so refused reads are in the total too.
    ++gets;
    if (fail_gets) co_return fail("store: read failed");
    auto it = rows.find(key);
    if (it == rows.end()) co_return std::optional<Bytes>();
    co_return std::optional<Bytes>(it->second);
  }

  AsyncResult<void> put(std::string key, Bytes value) override {
    ++puts;
    if (fail_puts) co_return fail("store: write failed");
    rows[std::move(key)] = std::move(value);
    co_return Result<void>();
  }

  AsyncResult<void> put_all(std::vector<std::pair<std::string, Bytes>> batch) override {
    ++puts;
    if (fail_puts) co_return fail("store: write failed");
    for (auto& [key, value] : batch) rows[std::move(key)] = std::move(value);
    co_return Result<void>();
  }

  AsyncResult<std::vector<std::pair<Bytes, Bytes>>> records() override {
    ++gets;
    if (fail_gets) co_return fail("store: read failed");
    co_return std::vector<std::pair<Bytes, Bytes>>(mls_records.begin(), mls_records.end());
  }

  AsyncResult<void> write_records(RecordWrite write) override {
    ++puts;
    if (fail_puts) co_return fail("store: write failed");
    for (auto& [key, value] : write.rows) rows[std::move(key)] = std::move(value);
    // Erasing follows writing, so a key named in both lists ends up absent.
    for (const std::string& key : write.erased_rows) rows.erase(key);
    // Clearing comes before the changes are applied; with replace_all and no records given, the
    // map ends up empty.
    if (write.replace_all) mls_records.clear();
    // Counts the changes named, erasures included, not the records left in the map.
    last_records = write.records ? write.records->size() : 0;
    if (write.records) {
      for (const RecordChange& change : *write.records) {
        if (change.value) {
          mls_records[change.key] = change.value->to_bytes();
        } else {
          mls_records.erase(change.key);
        }
      }
    }
    co_return Result<void>();
  }

  std::map<std::string, Bytes> rows;
  std::map<Bytes, Bytes, mls::BytesLess> mls_records;
  std::size_t last_records = 0;  // records named by the last write
  bool fail_gets = false;
  bool fail_puts = false;
  int gets = 0;
  int puts = 0;
};

}  // namespace ravik::crypto::testing
