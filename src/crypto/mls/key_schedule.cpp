/*
 * Alternates extract and labelled expand steps, so that each stage mixes one more input into the
 * chain. The joiner secret and the PSK secret give a member secret, which yields the welcome
 * secret and, once bound to the encoded group context, the epoch secret that the later secrets
 * branch from. The resulting init secret feeds the next epoch's derivation. The two transcript
 * hashes take turns in the same way, each taking the other's last output as its input.
 */
#include "crypto/mls/key_schedule.h"

#include <limits>

namespace ravik::mls {
namespace {

// The buffer is static so that the view or_zeros returns stays valid after the call.
const Bytes& zeros() {
  static const Bytes z(kHashSize, 0);
  return z;
}

ByteView or_zeros(ByteView secret) { return secret.empty() ? ByteView(zeros()) : secret; }

Result<SecretBytes> derive(ByteView secret, std::string_view label) { return derive_secret(secret, as_bytes(label)); }

}  // namespace

Result<SecretBytes> derive_joiner_secret(ByteView init_secret, ByteView commit_secret,
                                         const GroupContext& context) {
  auto encoded_context = TRY(encode(context));
  const SecretBytes prk = extract(init_secret, or_zeros(commit_secret));
  return expand_with_label(prk, as_bytes("joiner"), encoded_context, kHashSize);
}

Result<SecretBytes> derive_welcome_secret(ByteView joiner_secret, ByteView psk_secret) {
  // Must stay the same extract as in derive_epoch_secrets, or a joiner and the existing members
  // would get different welcome secrets.
  const SecretBytes member = extract(joiner_secret, or_zeros(psk_secret));
  return derive(member, "welcome");
}

Result<EpochSecrets> derive_epoch_secrets(ByteView joiner_secret, ByteView psk_secret,
                                          const GroupContext& context) {
  auto encoded_context = TRY(encode(context));
  const SecretBytes member = extract(joiner_secret, or_zeros(psk_secret));
  EpochSecrets s;
  s.joiner_secret = SecretBytes(joiner_secret);
  s.welcome_secret = TRY(derive(member, "welcome"));
  // The context enters only here. The welcome secret above does not depend on it, so a joiner can
  // derive that before it has the context.
  const SecretBytes epoch = TRY(expand_with_label(member, as_bytes("epoch"), encoded_context, kHashSize));
  s.sender_data_secret = TRY(derive(epoch, "sender data"));
  s.encryption_secret = TRY(derive(epoch, "encryption"));
  s.exporter_secret = TRY(derive(epoch, "exporter"));
  s.external_secret = TRY(derive(epoch, "external"));
  s.confirmation_key = TRY(derive(epoch, "confirm"));
  s.membership_key = TRY(derive(epoch, "membership"));
  s.resumption_psk = TRY(derive(epoch, "resumption"));
  s.epoch_authenticator = TRY(derive(epoch, "authentication"));
  s.init_secret = TRY(derive(epoch, "init"));
  return s;
}

Result<EpochSecrets> derive_epoch_secrets(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                                          const GroupContext& context) {
  const SecretBytes joiner = TRY(derive_joiner_secret(init_secret, commit_secret, context));
  return derive_epoch_secrets(joiner, psk_secret, context);
}

Result<WelcomeKey> derive_welcome_key(ByteView welcome_secret) {
  WelcomeKey k;
  k.key = TRY(expand_with_label(welcome_secret, as_bytes("key"), {}, kAeadKeySize));
  k.nonce = TRY(expand_with_label(welcome_secret, as_bytes("nonce"), {}, kAeadNonceSize));
  return k;
}

Result<SecretBytes> derive_psk_secret(std::span<const PskWithId> psks) {
  // The index and count are encoded in 16 bits: 65535 PSKs pass, while 65536 would wrap to a count
  // of 0 and skip them all.
  if (psks.size() > std::numeric_limits<std::uint16_t>::max()) return fail("mls: too many PSKs");
  SecretBytes secret{ByteView(zeros())};
  const auto count = static_cast<std::uint16_t>(psks.size());
  for (std::uint16_t i = 0; i < count; ++i) {
    Writer label;
    write(label, psks[i].id);
    // Binds each PSK to its place: with three PSKs the labels end in 0,3 then 1,3 then 2,3, so
    // reordering or dropping one changes the result.
    label.u16(i);
    label.u16(count);
    auto encoded_label = TRY(std::move(label).finish());
    const SecretBytes extracted = extract({}, psks[i].psk);
    const SecretBytes input = TRY(expand_with_label(extracted, as_bytes("derived psk"), encoded_label, kHashSize));
    secret = extract(input, secret);
  }
  return secret;
}

Result<SecretBytes> export_secret(ByteView exporter_secret, ByteView label, ByteView context, std::size_t length) {
  const SecretBytes derived = TRY(derive_secret(exporter_secret, label));
  return expand_with_label(derived, as_bytes("exported"), hash(context), length);
}

Result<crypto::hpke::KeyPair> derive_external_key_pair(ByteView external_secret) {
  return derive_key_pair(external_secret);
}

Result<Bytes> confirmed_transcript_hash(ByteView interim_before, const AuthenticatedContent& commit) {
  if (commit.content.content_type() != ContentType::commit) {
    return fail("mls: only a commit enters the transcript");
  }
  Writer w;
  w.raw(interim_before);
  write(w, commit.wire_format);
  write(w, commit.content);
  // The confirmation tag is left out because it is itself computed from this hash; it enters
  // through the interim hash instead.
  write(w, commit.auth.signature);
  auto input = TRY(std::move(w).finish());
  return hash(input);
}

Result<Bytes> interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag) {
  Writer w;
  w.raw(confirmed);
  w.opaque(confirmation_tag);
  auto input = TRY(std::move(w).finish());
  return hash(input);
}

Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash) {
  return mac(confirmation_key, confirmed_transcript_hash);
}

}  // namespace ravik::mls
