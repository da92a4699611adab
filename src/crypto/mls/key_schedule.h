#pragma once
// The per-epoch key schedule: from the previous init secret, the commit secret, the PSKs and the
// new group context to every secret of the epoch; plus transcript hashes and the exporter.
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/messages.h"

namespace ravik::mls {

struct EpochSecrets {
  SecretBytes joiner_secret;
  SecretBytes welcome_secret;
  SecretBytes sender_data_secret;
  SecretBytes encryption_secret;
  SecretBytes exporter_secret;
  SecretBytes epoch_authenticator;
  SecretBytes external_secret;
  SecretBytes confirmation_key;
  SecretBytes membership_key;
  SecretBytes resumption_psk;
  SecretBytes init_secret;  // the next epoch's
};

// joiner_secret = ExpandWithLabel(Extract(init_secret, commit_secret), "joiner", context, Nh).
Result<SecretBytes> derive_joiner_secret(ByteView init_secret, ByteView commit_secret,
                                         const GroupContext& context);
// The welcome secret alone, as a joiner computes it before it can read the group context.
Result<SecretBytes> derive_welcome_secret(ByteView joiner_secret, ByteView psk_secret);
// Every secret of the epoch from the joiner secret. An empty psk_secret stands for Nh zeros.
Result<EpochSecrets> derive_epoch_secrets(ByteView joiner_secret, ByteView psk_secret,
                                          const GroupContext& context);
// Both steps, for members that hold the previous epoch's init secret.
Result<EpochSecrets> derive_epoch_secrets(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                                          const GroupContext& context);

// Key and nonce that protect the GroupInfo inside a Welcome.
struct WelcomeKey {
  SecretBytes key;
  SecretBytes nonce;
};
Result<WelcomeKey> derive_welcome_key(ByteView welcome_secret);

struct PskWithId {
  PreSharedKeyId id;
  SecretBytes psk;
};
// The chained PSK input of the key schedule; all zeros for no PSKs.
Result<SecretBytes> derive_psk_secret(std::span<const PskWithId> psks);

// MLS-Exporter(label, context, length).
Result<SecretBytes> export_secret(ByteView exporter_secret, ByteView label, ByteView context, std::size_t length);

// The external key pair whose public half lets non-members commit externally.
Result<crypto::hpke::KeyPair> derive_external_key_pair(ByteView external_secret);

// confirmed = Hash(interim_before || ConfirmedTranscriptHashInput(commit)).
Result<Bytes> confirmed_transcript_hash(ByteView interim_before, const AuthenticatedContent& commit);
// interim = Hash(confirmed || InterimTranscriptHashInput(confirmation_tag)).
Result<Bytes> interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag);
// MAC(confirmation_key, confirmed_transcript_hash).
Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash);

}  // namespace ravik::mls
