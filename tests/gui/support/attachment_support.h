#pragma once
// Attachments for interface tests: a reference with a valid key, and its stored copy in a files
// directory as a finished download leaves it, the files state told when it is the state's
// directory.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/wire/file_ref.h"
#include "core/wire/local_copy.h"
#include "gui/backend/files_state.h"

namespace ravik::gui::testing {

inline wire::FileRef test_file_ref(const common::Uuid& blob, std::string name, std::string mime, std::uint64_t size) {
  wire::FileRef f;
  f.kind = std::string(wire::kFileKind);
  f.blob_id = blob;
  f.key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 zero bytes
  f.name = std::move(name);
  f.mime = std::move(mime);
  f.size = size;
  return f;
}

inline void store_local_copy(const std::filesystem::path& dir, const wire::FileRef& file, std::string_view content) {
  auto ready = dir / "ready.part";
  {
    std::ofstream out(ready, std::ios::binary);
    out << content;
    out.close();
    ASSERT_TRUE(out.good()) << "could not write " << ready;
  }
  auto key = wire::file_key_bytes(file);
  ASSERT_TRUE(key.has_value());
  auto installed = wire::install_local_copy(dir, ready, file.blob_id, *key);
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  ASSERT_TRUE(installed->has_value()) << "a copy under another key is already in " << dir;
  auto& files = backend::files_state();
  if (files.files_dir() == dir) files.set_local_copy(file, **installed);
}

}  // namespace ravik::gui::testing
