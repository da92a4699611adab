/*
 * Follows a file reference from new_file_ref through its two JSON writers and back through
 * parse_file_ref, then on to the decoded key and thumbnail. The helpers at the top build the same
 * body by hand from a fixed blob id and key, so written text can be compared exactly and broken
 * bodies differ from a good one in a known place. The refusal table in ReadsOnlyUsableBodies sets
 * out which bodies count as a file. The remaining tests cover the older attachment labels and the
 * image check.
 */
#include "core/wire/file_ref.h"

#include <gtest/gtest.h>

#include <string>

#include "core/wire/b64.h"

namespace ravik::wire {
namespace file_ref_test {

// Lower case with dashes, the form the writers produce; the exact text comparisons depend on it.
constexpr std::string_view kBlobId = "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

Uuid blob_id() { return *common::parse_uuid(kBlobId); }

Bytes key_bytes(std::size_t n = 32) {
  Bytes key(n);
  // Counts 1, 2, 3 and so on, so lost or shifted bytes change the result, which a constant fill
  // would not show.
  for (std::size_t i = 0; i < n; ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  return key;
}

// base64 of key_bytes(32).
const std::string kKey = to_b64(key_bytes());

// A "ravik.file.v2" body with the given members after kind and blob_id.
std::string body_with(std::string_view members) {
  // `members` has to start with a comma, because the text before it ends right after the blob_id
  // value.
  return std::string(R"({"kind":"ravik.file.v2","blob_id":")") + std::string(kBlobId) + "\"" +
         std::string(members) + "}";
}

// Members stand in the order file_ref_json writes them, so that body_with(standard_members())
// equals its output for a file without a thumbnail.
std::string standard_members() {
  return R"(,"key":")" + kKey + R"(","name":"photo.jpg","mime":"image/jpeg","size":1234)";
}

TEST(FileRef, NewFileRefDefaultsAndThumbnailLimits) {
  struct Case {
    std::string mime;
    std::optional<std::size_t> thumb_size;
    std::string_view want_mime;
    bool want_thumb;
  };
  // A thumbnail is kept from 1 to 32768 bytes. At 0 or 32769 it is left out while the rest of the
  // record is still made. An empty MIME type becomes application/octet-stream.
  const Case cases[] = {
      {"image/png", std::nullopt, "image/png", false},
      {"", std::nullopt, "application/octet-stream", false},
      {"text/plain", 0, "text/plain", false},
      {"image/png", 1, "image/png", true},
      {"image/png", 32768, "image/png", true},
      {"image/png", 32769, "image/png", false},
  };
  for (const auto& c : cases) {
    Bytes thumb(c.thumb_size.value_or(0), 0xAB);
    std::optional<ByteView> given;
    // Keeps "no thumbnail given" apart from "an empty one given"; both must end without a
    // thumbnail. The view points into `thumb`, which lives to the end of the loop body.
    if (c.thumb_size) given = ByteView(thumb);
    const FileRef f = new_file_ref(blob_id(), key_bytes(), "a.png", c.mime, 77, given);
    EXPECT_EQ(f.kind, "ravik.file.v2");
    EXPECT_EQ(f.blob_id, blob_id());
    EXPECT_EQ(f.key, kKey);
    EXPECT_EQ(f.name, "a.png");
    EXPECT_EQ(f.mime, c.want_mime) << c.mime;
    EXPECT_EQ(f.size, 77u);
    EXPECT_EQ(f.thumb.has_value(), c.want_thumb) << c.thumb_size.value_or(0);
    if (c.want_thumb) {
      EXPECT_EQ(*f.thumb, to_b64(thumb));
      EXPECT_NE(file_ref_json(f).find(R"(,"thumb":")"), std::string::npos);
    } else {
      // Searching for the bare word also rules out a "thumb":null member.
      EXPECT_EQ(file_ref_json(f).find("thumb"), std::string::npos);
    }
  }
}

TEST(FileRef, WritesFieldsInRecordOrderAndValuesInKeyOrder) {
  FileRef f = new_file_ref(blob_id(), key_bytes(), "photo.jpg", "image/jpeg", 1234, Bytes{1, 2, 3});
  EXPECT_EQ(file_ref_json(f),
            R"({"kind":"ravik.file.v2","blob_id":")" + std::string(kBlobId) + R"(","key":")" +
                kKey + R"(","name":"photo.jpg","mime":"image/jpeg","size":1234,"thumb":"AQID"})");
  // The JSON value sorts its keys, so "blob_id" comes first and "key" stands before "kind". The
  // two writers thus give different text for the same file.
  EXPECT_EQ(
      file_ref_value(f).dump(),
      R"({"blob_id":")" + std::string(kBlobId) + R"(","key":")" + kKey +
          R"(","kind":"ravik.file.v2","mime":"image/jpeg","name":"photo.jpg","size":1234,"thumb":"AQID"})");
  f.thumb.reset();
  EXPECT_EQ(file_ref_json(f), body_with(standard_members()));
  EXPECT_EQ(file_ref_value(f).contains("thumb"), false);
}

TEST(FileRef, RoundTrips) {
  const Bytes thumb(32768, 0x5A);
  // The first file has a thumbnail at the size limit, the second a name full of characters that
  // JSON must escape, the third a nil id and the largest 64-bit size, which would lose digits if
  // it passed through a double.
  const FileRef cases[] = {
      new_file_ref(blob_id(), key_bytes(), "photo.jpg", "image/jpeg", 1234, thumb),
      new_file_ref(blob_id(), key_bytes(), "отчёт \"final\"\\\n\t.pdf", "", 0),
      new_file_ref(Uuid{}, key_bytes(), "", "application/x-empty", UINT64_MAX),
  };
  for (const auto& f : cases) {
    // Both key orders must read back to an equal record. The empty MIME type compares equal
    // because new_file_ref put the default in before writing.
    EXPECT_EQ(parse_file_ref(file_ref_json(f)), f) << f.name;
    EXPECT_EQ(parse_file_ref(file_ref_value(f).dump()), f) << f.name;
  }
}

TEST(FileRef, ANameThatIsNotUtf8IsWrittenReadably) {
  const FileRef f = new_file_ref(blob_id(), key_bytes(), std::string("a\xff.bin"), "", 1);
  // The writer changes the name, so the record read back is not equal to `f` and just the name is
  // compared.
  auto back = parse_file_ref(file_ref_json(f));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->name, "a\xEF\xBF\xBD.bin");  // U+FFFD in place of the stray byte
}

TEST(FileRef, ReadsOnlyUsableBodies) {
  const std::string m = standard_members();
  // Keys of 31, 32 and 33 bytes all take 44 base64 characters. The text length cannot tell them
  // apart, so the reader has to count the decoded bytes.
  const std::string key31 = to_b64(key_bytes(31));
  const std::string key33 = to_b64(key_bytes(33));
  struct Case {
    std::string body;
    bool reads;
  };
  // A few limits worth knowing before changing the reader: unknown members are skipped even when
  // repeated, but a repeated known one refuses the body. The size must be a plain integer up to
  // 18446744073709551615, so one more, 1.5 and even 1e3 are refused. A key cut to 43 characters
  // has lost its "=". The \n after a key sits in a raw string, so it is a JSON escape that puts a
  // line break into the key text.
  const Case cases[] = {
      {body_with(m), true},
      {body_with(m + R"(,"thumb":null)"), true},
      {body_with(m + R"(,"thumb":"AQID")"), true},
      {body_with(m + R"(,"extra":{"deep":[1,2,{"x":null}]})"), true},
      {body_with(m + R"(,"extra":1,"extra":2)"), true},  // unknown keys are skipped, even twice
      {body_with(m) + " \t\r\n", true},
      {" \n" + body_with(m), true},
      {R"({"size":1234,"mime":"image/jpeg","name":"photo.jpg","key":")" + kKey +
           R"(","blob_id":")" + std::string(kBlobId) + R"(","kind":"ravik.file.v2"})",
       true},  // any key order
      // UUID text in every standard form.
      {R"({"kind":"ravik.file.v2","blob_id":"0F8E2C1A3B4D4E5F8A9B0C1D2E3F4A5B")" + m + "}", true},
      {R"({"kind":"ravik.file.v2","blob_id":"{0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b}")" + m + "}",
       true},
      {R"({"kind":"ravik.file.v2","blob_id":"urn:uuid:0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b")" + m +
           "}",
       true},
      {R"({"kind":"ravik.file.v2","blob_id":"0f8e2c1a-3b4d-4e5f-8a9b")" + m + "}", false},
      {R"({"kind":"ravik.file.v2","blob_id":7)" + m + "}", false},
      // The array form, with and without the trailing optional thumb.
      {R"(["ravik.file.v2",")" + std::string(kBlobId) + R"(",")" + kKey + R"(","n","m",5])", true},
      {R"(["ravik.file.v2",")" + std::string(kBlobId) + R"(",")" + kKey + R"(","n","m",5,"AQID"])",
       true},
      {R"(["ravik.file.v2",")" + std::string(kBlobId) + R"(",")" + kKey + R"(","n","m",5,null])",
       true},
      {R"(["ravik.file.v2",")" + std::string(kBlobId) + R"(",")" + kKey + R"(","n","m"])", false},
      {R"(["ravik.file.v2",")" + std::string(kBlobId) + R"(",")" + kKey +
           R"(","n","m",5,"AQID",1])",
       false},
      // Text that merely mentions the kind.
      {"look: ravik.file.v2 is the new format", false},
      {R"("ravik.file.v2")", false},
      {R"({"kind":"ravik.file.v2"})", false},
      // The wrong kind, whatever the letter case or version.
      {R"({"kind":"ravik.file.v3","note":"ravik.file.v2","blob_id":")" + std::string(kBlobId) +
           "\"" + m + "}",
       false},
      {R"({"kind":"Ravik.file.v2","note":"ravik.file.v2","blob_id":")" + std::string(kBlobId) +
           "\"" + m + "}",
       false},
      // Keys of the wrong length or not canonical.
      {body_with(R"(,"key":")" + key31 + R"(","name":"n","mime":"m","size":1)"), false},
      {body_with(R"(,"key":")" + key33 + R"(","name":"n","mime":"m","size":1)"), false},
      {body_with(R"(,"key":")" + kKey.substr(0, 43) + R"(","name":"n","mime":"m","size":1)"),
       false},
      {body_with(R"(,"key":")" + kKey + R"(\n","name":"n","mime":"m","size":1)"), false},
      {body_with(R"(,"key":null,"name":"n","mime":"m","size":1)"), false},
      // Missing, repeated or mistyped members.
      {body_with(R"(,"key":")" + kKey + R"(","name":"n","size":1)"), false},
      {body_with(R"(,"key":")" + kKey + R"(","name":"n","mime":"m")"), false},
      {body_with(m + R"(,"name":"photo.jpg")"), false},
      {body_with(m + R"(,"kind":"ravik.file.v2")"), false},
      {body_with(R"(,"key":")" + kKey + R"(","name":"n","mime":"m","size":"1")"), false},
      {body_with(R"(,"key":")" + kKey + R"(","name":"n","mime":"m","size":-1)"), false},
      {body_with(R"(,"key":")" + kKey + R"(","name":"n","mime":"m","size":1.5)"), false},
      {body_with(R"(,"key":")" + kKey + R"(","name":"n","mime":"m","size":1e3)"), false},
      {body_with(R"(,"key":")" + kKey + R"(","name":"n","mime":"m","size":18446744073709551615)"),
       true},
      {body_with(R"(,"key":")" + kKey + R"(","name":"n","mime":"m","size":18446744073709551616)"),
       false},
      {body_with(R"(,"key":")" + kKey + R"(","name":null,"mime":"m","size":1)"), false},
      {body_with(m + R"(,"thumb":5)"), false},
      // Not one whole JSON value.
      {body_with(m) + "x", false},
      {body_with(m) + " {}", false},
      {body_with(m).substr(0, 60), false},
      {std::string(200, '[') + "\"ravik.file.v2\"" + std::string(200, ']'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_file_ref(c.body).has_value(), c.reads) << c.body;
}

TEST(FileRef, LegacyAttachments) {
  struct Case {
    std::string_view body;
    bool legacy;
  };
  // The label has to be the "kind" of an object that makes up the whole body, in exact case.
  // Unlike parse_file_ref, this check does not accept the array form, and a label in another
  // member does not count.
  const Case cases[] = {
      {R"({"kind":"ravik.file.v1","url":"x"})", true},
      {R"({"kind":"ravik.image.v1"})", true},
      {"{\"kind\":\"ravik.image.v1\"}\n", true},
      {R"({"kind":"ravik.file.v2","note":"ravik.file.v1"})", false},
      {R"(["ravik.file.v1"])", false},
      {R"({"kind":1,"x":"ravik.file.v1"})", false},
      {R"({"x":"ravik.image.v1"})", false},
      {"ravik.file.v1", false},
      {R"({"kind":"ravik.file.v1"} trailing)", false},
      {R"({"kind":"RAVIK.FILE.V1"})", false},
      {R"({"kind":"ravik.file.v2"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_legacy_attachment(c.body), c.legacy) << c.body;
}

TEST(FileRef, IsImage) {
  struct Case {
    std::string_view mime;
    bool image;
  };
  // The test is a case-sensitive match on the prefix "image/": nothing need follow the slash, but
  // "image" without it fails.
  const Case cases[] = {{"image/png", true},  {"image/", true}, {"IMAGE/PNG", false},
                        {"Image/png", false}, {"image", false}, {"video/mp4", false},
                        {"", false}};
  for (const auto& c : cases) {
    FileRef f = new_file_ref(blob_id(), key_bytes(), "x", std::string(c.mime), 1);
    f.mime = c.mime;  // new_file_ref would turn the empty one into the default
    EXPECT_EQ(is_image(f), c.image) << c.mime;
  }
}

TEST(FileRef, KeyAndThumbnailBytes) {
  FileRef f = new_file_ref(blob_id(), key_bytes(), "x", "", 1, Bytes{9, 8, 7});
  auto key = file_key_bytes(f);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->to_bytes(), key_bytes());
  EXPECT_EQ(thumb_bytes(f), (Bytes{9, 8, 7}));

  struct Case {
    std::string key;
    bool usable;
  };
  // FileRef's key is plain text that can be set to anything, so file_key_bytes must check encoding
  // and length itself and not rely on the parser having done so.
  const Case cases[] = {
      {to_b64(key_bytes(31)), false},
      {to_b64(key_bytes(33)), false},
      {"", false},
      {kKey + "\n", false},
      {kKey, true},
  };
  for (const auto& c : cases) {
    f.key = c.key;
    EXPECT_EQ(file_key_bytes(f).has_value(), c.usable) << c.key;
  }

  // The "=" is missing, so the text is refused. The result is the same nullopt as for a file
  // without a thumbnail; a caller cannot tell the two apart.
  f.thumb = "AQI";  // not canonical
  EXPECT_EQ(thumb_bytes(f), std::nullopt);
  f.thumb.reset();
  EXPECT_EQ(thumb_bytes(f), std::nullopt);
}

}  // namespace file_ref_test
}  // namespace ravik::wire
