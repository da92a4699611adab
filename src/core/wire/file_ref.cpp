/*
 * Builds, writes and reads attachment references. new_file_ref fills a record, which file_ref_json
 * turns into a message body and file_ref_value into a JSON value. In the other direction,
 * read_file_ref checks only the shape of the record, and parse_file_ref adds the checks on kind
 * and key that a message body needs. The key stays base64 text inside the record and is decoded on
 * demand.
 */
#include "core/wire/file_ref.h"

#include <fmt/format.h>

#include <utility>

#include "core/wire/b64.h"
#include "core/wire/content_read.h"
#include "core/wire/json_read.h"
#include "crypto/primitives.h"

namespace ravik::wire {
namespace {

using nlohmann::json;

constexpr std::size_t kFileRefFields = 7;

Result<std::optional<std::string>> read_opt_string(const json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto s = read_string(value);
  if (!s) return fail(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

// The record as a JSON array of its fields in order; the optional thumb may be left out.
Result<FileRef> read_file_ref_array(const json& value) {
  // Sizes 6 and 7 pass, 5 and 8 fail. This must come before the reads below, because indexing a
  // const JSON array past its end is undefined.
  if (value.size() < kFileRefFields - 1 || value.size() > kFileRefFields) {
    return fail(
        fmt::format("invalid length {}, expected struct FileRef with 7 elements", value.size()));
  }
  FileRef f;
  f.kind = TRY(read_string(value[0]));
  f.blob_id = TRY(read_uuid(value[1]));
  f.key = TRY(read_string(value[2]));
  f.name = TRY(read_string(value[3]));
  f.mime = TRY(read_string(value[4]));
  f.size = TRY(read_u64(value[5]));
  // An explicit null in the seventh place gives the same record as leaving the element out.
  if (value.size() == kFileRefFields) f.thumb = TRY(read_opt_string(value[6]));
  return f;
}

Result<FileRef> read_file_ref_object(const json& value) {
  const Object o = TRY(Object::open(value, "FileRef"));
  FileRef f;
  f.kind = TRY(o.str("kind"));
  f.blob_id = TRY(o.uuid("blob_id"));
  f.key = TRY(o.str("key"));
  f.name = TRY(o.str("name"));
  f.mime = TRY(o.str("mime"));
  f.size = TRY(o.get<std::uint64_t>("size", read_u64));
  f.thumb = TRY(o.opt_str("thumb"));
  return f;
}

// The key bytes when the text is canonical base64 of exactly 32 bytes; nothing is left behind
// in memory otherwise.
std::optional<crypto::BlobKey> decode_key(std::string_view text) {
  auto bytes = from_b64(text);
  if (!bytes) return std::nullopt;
  // A decoded text of the wrong length may still be key material, so it is wiped before the buffer
  // is freed.
  if (bytes->size() != crypto::kBlobKeySize) {
    crypto::wipe(bytes->data(), bytes->size());
    return std::nullopt;
  }
  return crypto::BlobKey(std::move(*bytes));
}

}  // namespace

// Neither the kind nor the key length is checked here; a caller reading an embedded record has to
// check them itself if it depends on them.
Result<FileRef> read_file_ref(const json& value) {
  if (value.is_array()) return read_file_ref_array(value);
  return read_file_ref_object(value);
}

FileRef new_file_ref(const Uuid& blob_id, ByteView key, std::string name, std::string mime,
                     std::uint64_t size, std::optional<ByteView> thumb) {
  FileRef f;
  f.kind = std::string(kFileKind);
  f.blob_id = blob_id;
  // The key length is not checked, but parse_file_ref refuses a body whose key is not 32 bytes.
  f.key = to_b64(key);
  f.name = std::move(name);
  f.mime = mime.empty() ? std::string(kDefaultMime) : std::move(mime);
  f.size = size;
  // A preview of 32768 bytes is kept; one of 32769 is dropped without an error and the reference
  // is still built.
  if (thumb && !thumb->empty() && thumb->size() <= kMaxThumbSize) f.thumb = to_b64(*thumb);
  return f;
}

// Assembled by hand because a default nlohmann object would sort the keys. A missing thumb is left
// out, not written as null.
std::string file_ref_json(const FileRef& f) {
  std::string out = "{\"kind\":" + json_quoted(f.kind);
  out += ",\"blob_id\":" + json_quoted(f.blob_id.to_string());
  out += ",\"key\":" + json_quoted(f.key);
  out += ",\"name\":" + json_quoted(f.name);
  out += ",\"mime\":" + json_quoted(f.mime);
  out += ",\"size\":" + std::to_string(f.size);
  if (f.thumb) out += ",\"thumb\":" + json_quoted(*f.thumb);
  out += "}";
  return out;
}

json file_ref_value(const FileRef& f) {
  json v = json::object();
  v["kind"] = f.kind;
  v["blob_id"] = f.blob_id.to_string();
  v["key"] = f.key;
  v["name"] = f.name;
  v["mime"] = f.mime;
  v["size"] = f.size;
  if (f.thumb) v["thumb"] = *f.thumb;
  return v;
}

std::optional<FileRef> parse_file_ref(std::string_view body) {
  // A cheap test that spares ordinary text the JSON parse. The label may also stand in another
  // field, such as the name, so the kind is compared again after reading.
  if (body.find(kFileKind) == std::string_view::npos) return std::nullopt;
  auto f = read_body<FileRef>(body, read_file_ref);
  if (!f || f->kind != kFileKind) return std::nullopt;
  // The decoded key is discarded; this only ensures that file_key_bytes will succeed on the
  // returned record.
  if (!decode_key(f->key)) return std::nullopt;
  return std::move(*f);
}

bool is_legacy_attachment(std::string_view body) {
  if (body.find(kLegacyFileKind) == std::string_view::npos &&
      body.find(kLegacyImageKind) == std::string_view::npos) {
    return false;
  }
  auto kind = read_body<std::optional<std::string>>(
      body, [](const json& v) -> Result<std::optional<std::string>> {
        if (!v.is_object()) return std::optional<std::string>();
        auto it = v.find("kind");
        if (it == v.end() || !it->is_string()) return std::optional<std::string>();
        return std::optional<std::string>(it->get<std::string>());
      });
  // The outer value is missing when the body does not parse, the inner one when it has no text
  // "kind". No other field is looked at.
  return kind && *kind && (**kind == kLegacyFileKind || **kind == kLegacyImageKind);
}

bool is_image(const FileRef& f) { return f.mime.starts_with("image/"); }

std::optional<crypto::BlobKey> file_key_bytes(const FileRef& f) { return decode_key(f.key); }

std::optional<Bytes> thumb_bytes(const FileRef& f) {
  if (!f.thumb) return std::nullopt;
  auto bytes = from_b64(*f.thumb);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace ravik::wire
