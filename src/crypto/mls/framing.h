#pragma once
// Signing framed content, and turning it into a PublicMessage (signed, with a membership MAC)
// or a PrivateMessage (signed, then encrypted under the secret tree with encrypted sender data),
// and back.
#include <array>
#include <cstddef>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/messages.h"
#include "crypto/mls/secret_tree.h"

namespace ravik::mls {

// Signs `content` for `wire_format`; the confirmation tag of a commit is left for the caller.
// `context` is needed for member and new_member_commit senders.
Result<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                          ByteView signature_priv, const GroupContext* context);
bool verify_content(const AuthenticatedContent& content, ByteView signature_pub, const GroupContext* context);

// A PublicMessage of handshake content; application data is refused. A member sender gets the
// membership tag, computed with `membership_key`.
Result<PublicMessage> protect_public(const AuthenticatedContent& content, ByteView membership_key,
                                     const GroupContext& context);
// Checks the membership tag of a member's message; the signature stays for the caller, who
// knows the sender's key.
Result<AuthenticatedContent> unprotect_public(const PublicMessage& message, ByteView membership_key,
                                              const GroupContext& context);

struct PrivateProtectOptions {
  std::size_t padding = 0;  // zero bytes appended to the content
  // Fixed only in known-answer tests; otherwise fresh random bytes.
  std::optional<std::array<std::uint8_t, 4>> reuse_guard;
};

// Encrypts a member's content with the sender's next key of the matching ratchet.
Result<PrivateMessage> protect_private(const AuthenticatedContent& content, SecretTree& tree,
                                       ByteView sender_data_secret, const PrivateProtectOptions& options = {});

struct UnprotectedPrivate {
  AuthenticatedContent content;
  std::uint32_t generation = 0;
};

// Decrypts sender data and content. The key is deleted only once the content decrypts and
// parses. The sender's leaf must be checked non-blank and the signature verified by the caller.
Result<UnprotectedPrivate> unprotect_private(const PrivateMessage& message, SecretTree& tree,
                                             ByteView sender_data_secret);

}  // namespace ravik::mls
