/*
 * Turns call signals into JSON message bodies and back, and sorts message bodies into visible
 * content and control messages. Encoding visits the variant and wraps the result in an envelope;
 * decoding parses strictly, checks for repeated keys and passes the inner object to read_signal,
 * which yields a signal only when the fields it requires are present and well formed. Decoding
 * answers nothing in doubtful cases, while the visibility check answers true, so a body that
 * cannot be understood is shown rather than dropped. The functions share no mutable state and need
 * no order of calls.
 */
#include "crypto/signaling.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "crypto/json_strict.h"

#include <algorithm>
#include <type_traits>

namespace ravik::crypto {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Exact names, version included: "ravik.image.v1" is shown, but a "ravik.image.v2" would count as
// a control message until it is added here.
constexpr std::string_view kVisibleKinds[] = {
    "ravik.file.v1",    "ravik.file.v2",    "ravik.image.v1", "ravik.reply.v1",
    "ravik.forward.v1", "ravik.sticker.v1", "ravik.ring.v1",
};

// The standard OID namespace of name-based UUIDs.
constexpr std::array<std::uint8_t, 16> kOidNamespace = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                                        0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// A missing member and one of another type look the same to the caller: both give nothing. The
// type check comes first because get<std::string>() throws on a non-string.
std::optional<std::string> string_member(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Uuid> uuid_member(const json& object, const char* name) {
  auto text = string_member(object, name);
  if (!text) return std::nullopt;
  return common::parse_uuid(*text);
}

// Reads the fields by type and ignores extra members. An unknown type, or one bad field, rejects
// the whole signal, so callers do not see a partly filled one.
std::optional<CallSignal> read_signal(const json& s) {
  if (!s.is_object()) return std::nullopt;
  auto type = string_member(s, "type");
  if (!type) return std::nullopt;
  // Invite and answer carry the same four fields, so they are checked once and differ only in the
  // variant built.
  if (*type == "invite" || *type == "answer") {
    auto call_id = uuid_member(s, "call_id");
    auto from = uuid_member(s, "from");
    auto to = uuid_member(s, "to");
    auto sdp = string_member(s, "sdp");
    if (!call_id || !from || !to || !sdp) return std::nullopt;
    if (*type == "invite") return CallSignal{CallSignal::Invite{*call_id, *from, *to, std::move(*sdp)}};
    return CallSignal{CallSignal::Answer{*call_id, *from, *to, std::move(*sdp)}};
  }
  if (*type == "leave") {
    auto call_id = uuid_member(s, "call_id");
    auto from = uuid_member(s, "from");
    if (!call_id || !from) return std::nullopt;
    return CallSignal{CallSignal::Leave{*call_id, *from}};
  }
  if (*type == "presence") {
    auto from = uuid_member(s, "from");
    if (!from) return std::nullopt;
    return CallSignal{CallSignal::Presence{*from}};
  }
  return std::nullopt;
}

}  // namespace

std::string encode_call_signal(const CallSignal& signal) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // fields in the text.
  ordered_json s;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, CallSignal::Invite> || std::is_same_v<T, CallSignal::Answer>) {
          s["type"] = std::is_same_v<T, CallSignal::Invite> ? "invite" : "answer";
          s["call_id"] = v.call_id.to_string();
          s["from"] = v.from.to_string();
          s["to"] = v.to.to_string();
          s["sdp"] = v.sdp;
        } else if constexpr (std::is_same_v<T, CallSignal::Leave>) {
          s["type"] = "leave";
          s["call_id"] = v.call_id.to_string();
          s["from"] = v.from.to_string();
        } else {
          // This branch takes whatever the tests above did not match. A new alternative with a
          // `from` member would compile and be written as presence, so it needs its own branch.
          s["type"] = "presence";
          s["from"] = v.from.to_string();
        }
      },
      signal.value);
  ordered_json envelope;
  envelope["kind"] = kCallEnvelopeKind;
  envelope["signal"] = std::move(s);
  // A description that is not valid UTF-8 is written with replacement characters rather than
  // failing: writing an envelope cannot fail.
  return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<CallSignal> decode_call_signal(std::string_view body) {
  auto parsed = detail::parse_strict(body);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  // Repeated keys are refused at both levels that are read; otherwise the meaning would depend on
  // which copy a parser keeps.
  if (parsed->duplicate_at_top() || parsed->duplicate_under("signal")) return std::nullopt;
  const json& envelope = parsed->value;
  auto kind = string_member(envelope, "kind");
  const auto signal_it = envelope.find("signal");
  if (!kind || signal_it == envelope.end()) return std::nullopt;
  auto signal = read_signal(*signal_it);
  if (!signal || *kind != kCallEnvelopeKind) return std::nullopt;
  return signal;
}

Uuid call_uuid(const std::array<std::uint8_t, 16>& name) {
  // Name-based UUIDs hash the namespace followed by the name: bytes 0-15 are the namespace, bytes
  // 16-31 the name. The same name therefore gives the same id wherever it is computed.
  std::array<std::uint8_t, 32> input{};
  std::copy(kOidNamespace.begin(), kOidNamespace.end(), input.begin());
  std::copy(name.begin(), name.end(), input.begin() + 16);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  // SHA-1 cannot fail on a fixed 32-byte input with the built-in provider; a failure would leave
  // the digest zero, which still yields a well-formed UUID.
  EVP_Digest(input.data(), input.size(), digest.data(), &digest_len, EVP_sha1(), nullptr);
  Uuid id;
  // SHA-1 gives 20 bytes, of which the first 16 are kept.
  std::copy(digest.begin(), digest.begin() + 16, id.bytes.begin());
  // Sets the high four bits to version 5 and, below, the top two bits of byte 8 to the RFC
  // variant: 0xAB becomes 0x5B here, and 0xFF becomes 0xBF there.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x50);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

bool is_visible_content(std::string_view body) {
  auto parsed = detail::parse_strict(body);
  if (!parsed || !parsed->value.is_object()) return true;
  // With two "kind" members the body is not a clear marker, so it is shown; decode_call_signal
  // refuses the same body.
  if (parsed->duplicates.contains("kind")) return true;
  auto kind = string_member(parsed->value, "kind");
  if (!kind) return true;
  if (!kind->starts_with("ravik.")) return true;
  for (std::string_view visible : kVisibleKinds) {
    if (*kind == visible) return true;
  }
  return false;
}

}  // namespace ravik::crypto
