#pragma once
// A KvStore held in memory, for tests, with switches that make its operations fail.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/kv_store.h"

namespace ravik::crypto::testing {

class MemoryKvStore final : public KvStore {
 public:
  AsyncResult<std::optional<Bytes>> get(std::string key) override {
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

  std::map<std::string, Bytes> rows;
  bool fail_gets = false;
  bool fail_puts = false;
  int gets = 0;
  int puts = 0;
};

}  // namespace ravik::crypto::testing
