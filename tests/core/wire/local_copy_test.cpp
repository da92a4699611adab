#include "core/wire/local_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/file_modes.h"
#include "support/temp_dir.h"

namespace ravik::wire {
namespace local_copy_test {

namespace fs = std::filesystem;

const Uuid kBlob = *common::parse_uuid("0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
const Uuid kOtherBlob = *common::parse_uuid("0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5c");

FileRef ref_with_key(std::uint8_t fill, const Uuid& blob = kBlob, std::string name = "photo.jpg") {
  return new_file_ref(blob, Bytes(32, fill), std::move(name), "image/jpeg", 3);
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using ravik::testing::mode_of;

// The file at `name` in the folder made the copy of the blob for the reference's key.
std::optional<fs::path> install(const fs::path& files, const std::string& name, const std::string& text,
                                const FileRef& file) {
  write_text(files / name, text);
  auto installed = install_local_copy(files, files / name, file.blob_id, *file_key_bytes(file));
  EXPECT_TRUE(installed.has_value()) << installed.error().text();
  return installed.has_value() ? *installed : std::nullopt;
}

class LocalCopy : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(files_); }
  ravik::testing::TempDir dir_;
  fs::path files_ = dir_.path() / "files";
};

TEST_F(LocalCopy, FoundOnlyAsARegularFileRecordedUnderTheReferencesKey) {
  const FileRef mine = ref_with_key(7);
  EXPECT_EQ(local_file_path(files_, mine), std::nullopt);  // not downloaded
  fs::create_directory(files_ / kBlob.to_string());
  EXPECT_EQ(local_file_path(files_, mine), std::nullopt);  // a folder is not the file
  fs::remove(files_ / kBlob.to_string());
  // A file under the blob id with no record (as earlier versions kept them) belongs to nobody.
  write_text(files_ / kBlob.to_string(), "abc");
  EXPECT_EQ(local_file_path(files_, mine), std::nullopt);

  ASSERT_EQ(install(files_, "incoming", "photo bytes", mine), files_ / kBlob.to_string());
  EXPECT_EQ(local_file_path(files_, mine), files_ / kBlob.to_string());
  EXPECT_EQ(read_text(files_ / kBlob.to_string()), "photo bytes");
  EXPECT_FALSE(fs::exists(files_ / "incoming"));
  // A directory text with its trailing slash gives the same file.
  auto found = local_file_path(fs::path(files_.string() + "/"), mine);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->string(), files_.string() + "/" + kBlob.to_string());
  EXPECT_EQ(local_file_path(dir_.path() / "missing", mine), std::nullopt);

  // The same blob id under any other key, name or a key that does not decode: not this file.
  FileRef undecodable = mine;
  undecodable.key = "AQI";
  for (const FileRef& other : {ref_with_key(8), ref_with_key(8, kBlob, "invoice.pdf"), undecodable}) {
    EXPECT_EQ(local_file_path(files_, other), std::nullopt) << other.key;
    EXPECT_FALSE(local_copy_belongs(files_, other)) << other.key;
  }
  // Nor is another blob id under the same key.
  EXPECT_EQ(local_file_path(files_, ref_with_key(7, kOtherBlob)), std::nullopt);
}

TEST_F(LocalCopy, TheRecordHoldsAHashOfTheKeyAndIsChecked) {
  const FileRef mine = ref_with_key(7);
  ASSERT_TRUE(install(files_, "incoming", "x", mine));
  const fs::path record = files_ / local_key_name(kBlob);
  EXPECT_EQ(record.filename().string(), kBlob.to_string() + ".key");
  const std::string held = read_text(record);
  ASSERT_EQ(held.size(), 32u);
  EXPECT_EQ(Bytes(held.begin(), held.end()), local_key_record(Bytes(32, 7)));
  EXPECT_NE(Bytes(held.begin(), held.end()), Bytes(32, 7));
  EXPECT_NE(local_key_record(Bytes(32, 7)), local_key_record(Bytes(32, 8)));
  // A damaged record (cut, lengthened, replaced) makes the copy nobody's.
  for (const std::string& damaged : {held.substr(0, 31), held + "!", std::string(32, '\0')}) {
    write_text(record, damaged);
    EXPECT_EQ(local_file_path(files_, mine), std::nullopt);
  }
}

TEST_F(LocalCopy, InstallingReplacesACopyOfNoKeyButNeverAnotherKeysCopy) {
  const FileRef mine = ref_with_key(7);
  const FileRef theirs = ref_with_key(8);
  write_text(files_ / kBlob.to_string(), "left by an earlier version");
  ASSERT_TRUE(install(files_, "first", "mine", mine));
  EXPECT_EQ(read_text(files_ / kBlob.to_string()), "mine");
  // The same key again replaces it.
  ASSERT_TRUE(install(files_, "again", "mine, again", mine));
  EXPECT_EQ(read_text(files_ / kBlob.to_string()), "mine, again");

  // Another key's file under that blob id is refused and nothing moves.
  write_text(files_ / "intruder", "theirs");
  auto refused = install_local_copy(files_, files_ / "intruder", kBlob, *file_key_bytes(theirs));
  ASSERT_TRUE(refused.has_value()) << refused.error().text();
  EXPECT_EQ(*refused, std::nullopt);
  EXPECT_EQ(read_text(files_ / "intruder"), "theirs");
  EXPECT_EQ(read_text(files_ / kBlob.to_string()), "mine, again");
  EXPECT_EQ(local_file_path(files_, mine), files_ / kBlob.to_string());
  EXPECT_EQ(local_file_path(files_, theirs), std::nullopt);

  // A source that is not there is an error, and the copy stays.
  auto missing = install_local_copy(files_, files_ / "nothing", kBlob, *file_key_bytes(mine));
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(local_file_path(files_, mine), files_ / kBlob.to_string());
}

TEST_F(LocalCopy, CopiesAndRecordsAreOwnerOnlyWhateverTheUmask) {
  ravik::testing::OpenUmask open_umask;
  write_text(files_ / "incoming", "bytes");
  ::chmod((files_ / "incoming").c_str(), 0666);
  // A record left readable by others from an interrupted write.
  write_text(files_ / (local_key_name(kBlob) + ".new"), "");
  ::chmod((files_ / (local_key_name(kBlob) + ".new")).c_str(), 0666);
  auto installed = install_local_copy(files_, files_ / "incoming", kBlob, Bytes(32, 7));
  ASSERT_TRUE(installed.has_value() && *installed);
  EXPECT_EQ(mode_of(files_ / kBlob.to_string()), 0600u);
  EXPECT_EQ(mode_of(files_ / local_key_name(kBlob)), 0600u);
  EXPECT_FALSE(fs::exists(files_ / (local_key_name(kBlob) + ".new")));
}

TEST_F(LocalCopy, RemovedOnlyForTheReferenceItBelongsTo) {
  const FileRef mine = ref_with_key(7);
  ASSERT_TRUE(install(files_, "incoming", "mine", mine));
  EXPECT_FALSE(remove_local_copy(files_, ref_with_key(8, kBlob, "mine.txt")));
  EXPECT_EQ(read_text(files_ / kBlob.to_string()), "mine");
  EXPECT_TRUE(remove_local_copy(files_, mine));
  EXPECT_FALSE(fs::exists(files_ / kBlob.to_string()));
  EXPECT_FALSE(fs::exists(files_ / local_key_name(kBlob)));
  EXPECT_FALSE(remove_local_copy(files_, mine));  // nothing left
  // A file without a record is nobody's to remove.
  write_text(files_ / kBlob.to_string(), "old");
  EXPECT_FALSE(remove_local_copy(files_, mine));
  EXPECT_TRUE(fs::exists(files_ / kBlob.to_string()));
}

}  // namespace local_copy_test
}  // namespace ravik::wire
