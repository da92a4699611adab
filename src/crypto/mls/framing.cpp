/*
 * Signs group content and converts it to and from its two wire forms. A sender calls sign_content
 * and passes the result to protect_public or protect_private; a receiver unprotects first and then
 * calls verify_content with the sender's key. The wire format is part of the signed bytes, so it
 * has to be chosen before signing. Private messages take their content keys from the SecretTree,
 * which sending advances and which receiving changes only at the very end. Their sender data is
 * sealed under a key derived from the finished ciphertext, so content is encrypted first and
 * decrypted last.
 */
#include "crypto/mls/framing.h"

#include <algorithm>

namespace ravik::mls {
namespace {

constexpr std::string_view kContentLabel = "FramedContentTBS";

// The MAC covers the signed bytes followed by the auth data, so it binds the signature and, for a
// commit, the confirmation tag. That tag must therefore be filled in before protect_public is
// called.
Result<Bytes> membership_tag(const AuthenticatedContent& content, ByteView membership_key,
                             const GroupContext& context) {
  Writer w;
  auto tbs = TRY(encode_framed_content_tbs(content.wire_format, content.content, &context));
  w.raw(tbs);
  write_auth_data(w, content.auth, content.content.content_type());
  auto tbm = TRY(std::move(w).finish());
  return mac(membership_key, tbm);
}

// Proposals and commits share the handshake ratchet, so they draw generations from one sequence,
// apart from application messages.
RatchetType ratchet_for(ContentType type) {
  return type == ContentType::application ? RatchetType::application : RatchetType::handshake;
}

// Binds the header fields that travel in the clear to the encrypted content: changing any of them
// makes decryption fail.
Result<Bytes> content_aad(const PrivateMessage& m) {
  Writer w;
  write(w, m.group_id);
  write(w, m.epoch);
  write(w, m.content_type);
  write(w, m.authenticated_data);
  return std::move(w).finish();
}

// Leaves out authenticated_data, unlike content_aad; the content's own encryption covers that
// field.
Result<Bytes> sender_data_aad(const PrivateMessage& m) {
  Writer w;
  write(w, m.group_id);
  write(w, m.epoch);
  write(w, m.content_type);
  return std::move(w).finish();
}

Result<KeyAndNonce> sender_data_key(ByteView sender_data_secret, ByteView ciphertext) {
  // The sample is the first 32 bytes of the ciphertext, or all of it when shorter: 20 bytes give a
  // 20-byte sample. The minimum keeps first() within range.
  const ByteView sample = ciphertext.first(std::min(ciphertext.size(), kHashSize));
  KeyAndNonce out;
  out.key = TRY(expand_with_label(sender_data_secret, as_bytes("key"), sample, kAeadKeySize));
  out.nonce = TRY(expand_with_label(sender_data_secret, as_bytes("nonce"), sample, kAeadNonceSize));
  return out;
}

// XORs the guard into the first 4 of the 12 nonce bytes. XOR undoes itself, but both sides start
// from the derived nonce and apply it once: 0x5a with guard byte 0x0f gives 0x55 on either side.
void apply_guard(SecretBytes& nonce, const std::array<std::uint8_t, 4>& guard) {
  for (std::size_t i = 0; i < guard.size(); ++i) nonce[i] ^= guard[i];
}

}  // namespace

Result<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                          ByteView signature_priv, const GroupContext* context) {
  // Encoded while `content` is still whole, since it is moved into the result below.
  auto tbs = TRY(encode_framed_content_tbs(wire_format, content, context));
  AuthenticatedContent out;
  out.wire_format = wire_format;
  out.auth.signature = TRY(sign_with_label(signature_priv, as_bytes(kContentLabel), tbs));
  out.content = std::move(content);
  return out;
}

bool verify_content(const AuthenticatedContent& content, ByteView signature_pub, const GroupContext* context) {
  auto tbs = encode_framed_content_tbs(content.wire_format, content.content, context);
  if (!tbs) return false;
  return verify_with_label(signature_pub, as_bytes(kContentLabel), *tbs, content.auth.signature);
}

Result<PublicMessage> protect_public(const AuthenticatedContent& content, ByteView membership_key,
                                     const GroupContext& context) {
  // The signature covers the wire format, so content signed for a private message would fail
  // verification if sent this way.
  if (content.wire_format != wire_format::kPublicMessage) {
    return fail("mls: the content was signed for another wire format");
  }
  if (content.content.content_type() == ContentType::application) {
    return fail("mls: application data is never sent as a public message");
  }
  PublicMessage out;
  out.content = content.content;
  out.auth = content.auth;
  // The tag proves knowledge of the membership key, which outside senders do not hold; their
  // messages go out without one.
  if (content.content.sender.sender_type == SenderType::member) {
    out.membership_tag = TRY(membership_tag(content, membership_key, context));
  }
  return out;
}

Result<AuthenticatedContent> unprotect_public(const PublicMessage& message, ByteView membership_key,
                                              const GroupContext& context) {
  if (message.content.content_type() == ContentType::application) {
    return fail("mls: a public message carries application data");
  }
  // Rebuilt with the public wire format so that the tag, and later the signature, are checked over
  // the bytes the sender used.
  AuthenticatedContent out{wire_format::kPublicMessage, message.content, message.auth};
  if (message.content.sender.sender_type == SenderType::member) {
    auto want = TRY(membership_tag(out, membership_key, context));
    // Compared in constant time, so the duration does not tell how many leading bytes of a forged
    // tag were right.
    if (!crypto::constant_time_equal(want, message.membership_tag)) {
      return fail("mls: the membership tag does not match");
    }
  }
  return out;
}

Result<PrivateMessage> protect_private(const AuthenticatedContent& content, SecretTree& tree,
                                       ByteView sender_data_secret, const PrivateProtectOptions& options) {
  if (content.wire_format != wire_format::kPrivateMessage) {
    return fail("mls: the content was signed for another wire format");
  }
  const auto& framed = content.content;
  if (framed.sender.sender_type != SenderType::member) {
    return fail("mls: only a member can send a private message");
  }
  const ContentType type = framed.content_type();

  PrivateMessage out;
  out.group_id = framed.group_id;
  out.epoch = framed.epoch;
  out.content_type = type;
  out.authenticated_data = framed.authenticated_data;

  Writer plain;
  // Writes the bare content without its type; the receiver picks the parser by the content_type in
  // the header.
  std::visit([&](const auto& c) { write(plain, c); }, framed.content);
  write_auth_data(plain, content.auth, type);
  // Padding has to come last, because the receiver takes whatever is left after the auth data as
  // padding.
  plain.raw(Bytes(options.padding, 0));
  const SecretBytes plaintext(TRY(std::move(plain).finish()));

  // Taken after the plaintext is encoded, so content that cannot be encoded does not use up a
  // generation.
  KeyAndNonce key = TRY(tree.next(framed.sender.index, ratchet_for(type)));
  std::array<std::uint8_t, 4> guard{};
  if (options.reuse_guard) {
    guard = *options.reuse_guard;
  } else {
    // If the same generation is ever used twice, for instance after an older state is restored, a
    // random guard still makes an equal nonce unlikely.
    crypto::random_bytes(guard);
  }
  apply_guard(key.nonce, guard);
  const Bytes aad = TRY(content_aad(out));
  out.ciphertext = TRY(aead_seal(key.key, key.nonce, aad, plaintext));

  // Tells the receiver which leaf and generation to look up and which guard to apply; it is
  // encrypted, so outsiders do not see who sent the message.
  const SenderData sender_data{framed.sender.index, key.generation, guard};
  const Bytes encoded_sender_data = TRY(encode(sender_data));
  const KeyAndNonce sd = TRY(sender_data_key(sender_data_secret, out.ciphertext));
  const Bytes sd_aad = TRY(sender_data_aad(out));
  out.encrypted_sender_data = TRY(aead_seal(sd.key, sd.nonce, sd_aad, encoded_sender_data));
  return out;
}

Result<UnprotectedPrivate> unprotect_private(const PrivateMessage& message, SecretTree& tree,
                                             ByteView sender_data_secret) {
  const KeyAndNonce sd = TRY(sender_data_key(sender_data_secret, message.ciphertext));
  const Bytes sd_aad = TRY(sender_data_aad(message));
  auto sender_plain = aead_open(sd.key, sd.nonce, sd_aad, message.encrypted_sender_data);
  if (!sender_plain) return fail(sender_plain.error().context("mls: the sender data does not decrypt"));
  const SenderData sender = TRY(decode<SenderData>(*sender_plain));
  // The index comes from the message and is checked before the tree is asked for a key: with 4
  // leaves, 0 to 3 pass.
  if (sender.leaf_index >= tree.leaf_count()) return fail("mls: the sender leaf is outside the tree");

  const RatchetType ratchet = ratchet_for(message.content_type);
  // The key stays in the tree for now, so a damaged or forged message does not use up the key that
  // the genuine one needs.
  KeyAndNonce key = TRY(tree.get(sender.leaf_index, ratchet, sender.generation));
  apply_guard(key.nonce, sender.reuse_guard);
  const Bytes aad = TRY(content_aad(message));
  auto opened = aead_open(key.key, key.nonce, aad, message.ciphertext);
  if (!opened) return fail(opened.error().context("mls: the message does not decrypt"));
  const SecretBytes plaintext(std::move(*opened));

  UnprotectedPrivate out;
  out.generation = sender.generation;
  out.content.wire_format = wire_format::kPrivateMessage;
  FramedContent& framed = out.content.content;
  // These header fields can be relied on to match what was encrypted, since both went into the
  // additional data of the successful decryption above.
  framed.group_id = message.group_id;
  framed.epoch = message.epoch;
  framed.sender = {SenderType::member, sender.leaf_index};
  framed.authenticated_data = message.authenticated_data;

  Reader r(plaintext);
  switch (message.content_type) {
    case ContentType::application: {
      Bytes data;
      TRY(read(r, data));
      framed.content = std::move(data);
      break;
    }
    case ContentType::proposal: {
      Proposal p;
      TRY(read(r, p));
      framed.content = std::move(p);
      break;
    }
    case ContentType::commit: {
      Commit c;
      TRY(read(r, c));
      framed.content = std::move(c);
      break;
    }
    default:
      // ratchet_for treats an unknown type as handshake, so such a message can get this far; it is
      // refused before its key is consumed.
      return fail("mls: unknown content type");
  }
  TRY(read_auth_data(r, out.content.auth, message.content_type));
  // Whatever follows is padding, and padding is all zeros.
  auto padding = TRY(r.raw(r.remaining()));
  if (std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; })) {
    return fail("mls: non-zero padding in a private message");
  }
  // Reached only when decryption, parsing and the padding check have all succeeded. From here the
  // key is gone, so the same message cannot be decrypted again, even if the caller then finds its
  // signature bad.
  tree.consume(sender.leaf_index, ratchet, sender.generation);
  return out;
}

}  // namespace ravik::mls
