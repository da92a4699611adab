#pragma once
// The attachment reference: an encrypted blob on the node with its key, file name, type, size and
// an optional small preview, sent as a "ravik.file.v2" message body.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "common/uuid.h"
#include "crypto/blob.h"

namespace ravik::wire {

using common::Uuid;

inline constexpr std::string_view kFileKind = "ravik.file.v2";
inline constexpr std::string_view kLegacyFileKind = "ravik.file.v1";
inline constexpr std::string_view kLegacyImageKind = "ravik.image.v1";
inline constexpr std::string_view kDefaultMime = "application/octet-stream";
// A larger preview is left out rather than sent.
inline constexpr std::size_t kMaxThumbSize = 32768;

struct FileRef {
  std::string kind;  // always kFileKind
  Uuid blob_id;
  std::string key;  // base64 of the blob's 32-byte key
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  std::optional<std::string> thumb;  // base64 of the preview image
  friend bool operator==(const FileRef&, const FileRef&) = default;
};

// The key is written as given (the caller passes the 32-byte blob key); an empty mime becomes
// kDefaultMime; a thumbnail is kept only when it holds 1 to kMaxThumbSize bytes.
FileRef new_file_ref(const Uuid& blob_id, ByteView key, std::string name, std::string mime,
                     std::uint64_t size, std::optional<ByteView> thumb = std::nullopt);

// Compact JSON, keys in the record's order: kind, blob_id, key, name, mime, size, then thumb
// when there is one.
std::string file_ref_json(const FileRef& file);
// The same fields as a JSON value, for embedding in a larger document (keys then come out in
// ascending byte order).
nlohmann::json file_ref_value(const FileRef& file);

// The record inside a larger document, as an object or as the array of its fields in order.
Result<FileRef> read_file_ref(const nlohmann::json& value);
// The attachment of a message body, or none for anything that is not a readable "ravik.file.v2"
// body whose key decodes to exactly 32 bytes.
std::optional<FileRef> parse_file_ref(std::string_view body);
// A body of one of the two earlier attachment kinds, which can no longer be opened.
bool is_legacy_attachment(std::string_view body);

// The mime begins with "image/" (letter case counts).
bool is_image(const FileRef& file);
// The 32 key bytes, or none.
std::optional<crypto::BlobKey> file_key_bytes(const FileRef& file);
// The preview bytes, or none when there is none or it does not decode.
std::optional<Bytes> thumb_bytes(const FileRef& file);

}  // namespace ravik::wire
