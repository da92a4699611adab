#pragma once
// A files directory of the test's own set as the process's files directory, and attachments whose
// local copies it holds, as a finished download leaves them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/bytes.h"
#include "core/wire/file_ref.h"
#include "core/wire/local_copy.h"
#include "crypto/primitives.h"
#include "gui/backend/files_state.h"
#include "support/temp_dir.h"

namespace ravik::backend::testing {

class FilesDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_dir_ = dir_.path() / "files";
    std::filesystem::create_directories(files_dir_);
    files_state().set_files_dir(files_dir_);
  }
  void TearDown() override { files_state().set_files_dir(std::nullopt); }

  // An attachment under a fresh blob id and key whose local copy holds `bytes`.
  wire::FileRef stored(const Bytes& bytes, const std::string& name, const std::string& mime) {
    const Uuid blob = crypto::random_uuid_v4();
    const Bytes key = crypto::random_bytes(32);
    const std::filesystem::path ready = dir_.path() / (blob.to_string() + ".ready");
    std::ofstream(ready, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    auto installed = wire::install_local_copy(files_dir_, ready, blob, key);
    EXPECT_TRUE(installed.has_value() && installed->has_value());
    return wire::new_file_ref(blob, key, name, mime, bytes.size());
  }

  ravik::testing::TempDir dir_;
  std::filesystem::path files_dir_;
};

}  // namespace ravik::backend::testing
