/*
 * Takes MLS content through signing, protection and back, first with the ready-made messages of a
 * vector and then with messages built here. The fixture turns the vector into the group context
 * and keys that the tests share. Content is signed first, then wrapped by protect_private or
 * protect_public; the matching unprotect call and verify_content must give back and accept what
 * was signed. Private messages use up keys of a SecretTree, so sender and receiver each hold their
 * own tree grown from the same secret.
 */
#include "crypto/mls/framing.h"

#include <gtest/gtest.h>

#include "mls_test_support.h"

namespace ravik::mls {
namespace mls_framing_test {

using testing::hex;

class MlsMessageProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto all = testing::load_vectors("message-protection.cs3.json");
    ASSERT_EQ(all.size(), 1u);
    v = all[0];
    ASSERT_EQ(v["cipher_suite"].get<int>(), 3);
    ctx.group_id = hex(v["group_id"]);
    ctx.epoch = v["epoch"].get<std::uint64_t>();
    ctx.tree_hash = hex(v["tree_hash"]);
    ctx.confirmed_transcript_hash = hex(v["confirmed_transcript_hash"]);
    sig_priv = hex(v["signature_priv"]);
    sig_pub = hex(v["signature_pub"]);
    encryption_secret = hex(v["encryption_secret"]);
    sender_data_secret = hex(v["sender_data_secret"]);
    membership_key = hex(v["membership_key"]);
  }

  // Each call gives an unused tree of two leaves. Trees from the same secret derive the same keys,
  // so one can seal what another opens.
  SecretTree tree() const { return SecretTree(encryption_secret, 2); }

  // Group id and epoch are taken from ctx, and the sender is leaf 1, the higher of the two leaves
  // in tree().
  FramedContent framed(std::variant<Bytes, Proposal, Commit> content) const {
    FramedContent f;
    f.group_id = ctx.group_id;
    f.epoch = ctx.epoch;
    f.sender = {SenderType::member, 1};
    f.content = std::move(content);
    return f;
  }

  // The three contents of the vector, decoded.
  std::vector<std::variant<Bytes, Proposal, Commit>> contents() const {
    // Tests pick these by index: 0 is application data, 1 the proposal, 2 the commit.
    return {hex(v["application"]), *decode<Proposal>(hex(v["proposal"])), *decode<Commit>(hex(v["commit"]))};
  }

  void expect_private(const char* name, const std::variant<Bytes, Proposal, Commit>& want) {
    auto msg = decode<MlsMessage>(hex(v[name]));
    ASSERT_TRUE(msg) << name;
    // A new tree for each message, so keys used up by one vector message cannot affect the next.
    auto receiver = tree();
    auto out = unprotect_private(std::get<PrivateMessage>(msg->message), receiver, sender_data_secret);
    ASSERT_TRUE(out) << name << ": " << out.error().chain_text();
    EXPECT_EQ(out->content.content.sender, (Sender{SenderType::member, 1}));
    EXPECT_EQ(out->content.content.content, want) << name;
    // unprotect_private opens a message without judging its signature, as PaddingMustBeZeros shows
    // with a signature of one byte, so the signature needs this separate check.
    EXPECT_TRUE(verify_content(out->content, sig_pub, &ctx)) << name;
  }

  void expect_public(const char* name, const std::variant<Bytes, Proposal, Commit>& want) {
    auto msg = decode<MlsMessage>(hex(v[name]));
    ASSERT_TRUE(msg) << name;
    auto out = unprotect_public(std::get<PublicMessage>(msg->message), membership_key, ctx);
    ASSERT_TRUE(out) << name << ": " << out.error().chain_text();
    EXPECT_EQ(out->content.content, want) << name;
    EXPECT_TRUE(verify_content(*out, sig_pub, &ctx)) << name;
  }

  nlohmann::json v;
  GroupContext ctx;
  Bytes sig_priv, sig_pub, encryption_secret, sender_data_secret, membership_key;
};

TEST_F(MlsMessageProtection, UnprotectsTheVectorMessages) {
  const auto c = contents();
  expect_private("application_priv", c[0]);
  expect_private("proposal_priv", c[1]);
  expect_private("commit_priv", c[2]);
  expect_public("proposal_pub", c[1]);
  expect_public("commit_pub", c[2]);
}

TEST_F(MlsMessageProtection, PrivateRoundTripOfEveryContentType) {
  // Both trees live through the whole loop, so the commit is sealed with a later handshake key
  // than the proposal, and the receiver has to follow.
  auto sender = tree();
  auto receiver = tree();
  for (const auto& content : contents()) {
    auto signed_content = sign_content(wire_format::kPrivateMessage, framed(content), sig_priv, &ctx);
    ASSERT_TRUE(signed_content);
    if (signed_content->content.content_type() == ContentType::commit) {
      // Set after signing, because the signature does not cover the tag. An arbitrary value will
      // do: unprotecting returns the tag without comparing it with the group's confirmation key.
      signed_content->auth.confirmation_tag = Bytes(32, 0xcc);
    }
    PrivateProtectOptions options;
    options.padding = 17;
    auto protected_msg = protect_private(*signed_content, sender, sender_data_secret, options);
    ASSERT_TRUE(protected_msg) << protected_msg.error().text();
    // The message survives its own wire encoding.
    auto wire = encode(MlsMessage{kMls10, *protected_msg});
    auto parsed = decode<MlsMessage>(*wire);
    ASSERT_TRUE(parsed);
    auto out = unprotect_private(std::get<PrivateMessage>(parsed->message), receiver, sender_data_secret);
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_EQ(out->content, *signed_content);
    EXPECT_TRUE(verify_content(out->content, sig_pub, &ctx));
  }
}

TEST_F(MlsMessageProtection, PublicRoundTripAndApplicationDataRefused) {
  const auto c = contents();
  // Starts at 1 to leave out the application data, which is tried on its own after the loop.
  for (std::size_t i = 1; i < c.size(); ++i) {
    auto signed_content = sign_content(wire_format::kPublicMessage, framed(c[i]), sig_priv, &ctx);
    ASSERT_TRUE(signed_content);
    if (i == 2) signed_content->auth.confirmation_tag = Bytes(32, 0xcc);
    auto pub = protect_public(*signed_content, membership_key, ctx);
    ASSERT_TRUE(pub);
    auto out = unprotect_public(*pub, membership_key, ctx);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, *signed_content);
    EXPECT_TRUE(verify_content(*out, sig_pub, &ctx));

    PublicMessage forged = *pub;
    forged.membership_tag[0] ^= 1;
    EXPECT_FALSE(unprotect_public(forged, membership_key, ctx));
    EXPECT_FALSE(unprotect_public(*pub, Bytes(32, 0), ctx));
  }
  // Signing application data for the public format succeeds; the refusal comes from
  // protect_public.
  auto app = sign_content(wire_format::kPublicMessage, framed(c[0]), sig_priv, &ctx);
  ASSERT_TRUE(app);
  EXPECT_FALSE(protect_public(*app, membership_key, ctx));
  // Content signed for one wire format cannot be sent in the other.
  auto as_private = sign_content(wire_format::kPrivateMessage, framed(c[1]), sig_priv, &ctx);
  EXPECT_FALSE(protect_public(*as_private, membership_key, ctx));
}

TEST_F(MlsMessageProtection, SignatureCoversTheGroupContext) {
  auto signed_content = sign_content(wire_format::kPrivateMessage, framed(contents()[0]), sig_priv, &ctx);
  ASSERT_TRUE(signed_content);
  // The content stays the same and only the context used for verifying moves on by one epoch, so
  // the failure shows that the context is among the signed bytes.
  GroupContext later = ctx;
  later.epoch += 1;
  EXPECT_TRUE(verify_content(*signed_content, sig_pub, &ctx));
  EXPECT_FALSE(verify_content(*signed_content, sig_pub, &later));
}

TEST_F(MlsMessageProtection, TamperedMessageFailsWithoutBurningTheKey) {
  auto sender = tree();
  auto receiver = tree();
  auto signed_content = sign_content(wire_format::kPrivateMessage, framed(contents()[0]), sig_priv, &ctx);
  auto msg = protect_private(*signed_content, sender, sender_data_secret);
  ASSERT_TRUE(msg);

  PrivateMessage bad_ad = *msg;
  // This field goes into the associated data of the content encryption, so the intact ciphertext
  // no longer opens.
  bad_ad.authenticated_data = to_bytes("x");
  EXPECT_FALSE(unprotect_private(bad_ad, receiver, sender_data_secret));
  PrivateMessage bad_ct = *msg;
  // The sender data key depends on the first kHashSize bytes of the ciphertext. The last byte lies
  // beyond them, so the sender data still opens and the failure comes from the content, after its
  // key has been looked up.
  bad_ct.ciphertext.back() ^= 1;
  EXPECT_FALSE(unprotect_private(bad_ct, receiver, sender_data_secret));
  PrivateMessage bad_epoch = *msg;
  bad_epoch.epoch += 1;
  EXPECT_FALSE(unprotect_private(bad_epoch, receiver, sender_data_secret));

  // The same receiver tree has been through three failures, so success here shows that a key is
  // given up only once its message has opened.
  EXPECT_TRUE(unprotect_private(*msg, receiver, sender_data_secret));
  // A replay finds its key deleted.
  EXPECT_FALSE(unprotect_private(*msg, receiver, sender_data_secret));
}

TEST_F(MlsMessageProtection, OnlyMembersSendPrivateMessages) {
  auto sender = tree();
  auto f = framed(contents()[1]);
  f.sender = {SenderType::external, 0};
  // An external sender's signature does not include the group context, hence the null. Signing
  // works, and protect_private is what refuses the sender.
  auto signed_content = sign_content(wire_format::kPrivateMessage, f, sig_priv, nullptr);
  ASSERT_TRUE(signed_content);
  EXPECT_FALSE(protect_private(*signed_content, sender, sender_data_secret));
}

// Builds a private message by hand so that the plaintext can break the rules.
PrivateMessage seal_by_hand(SecretTree& tree, ByteView sender_data_secret, const PrivateMessage& header,
                            ByteView plaintext, std::uint32_t leaf) {
  PrivateMessage m = header;
  // Taking a key moves the ratchet on, so a second call on the same tree seals under the next
  // generation, which the sender data then names.
  auto key = *tree.next(leaf, RatchetType::application);
  // The fields and their order must match what the receiver rebuilds from the message, or nothing
  // would open and the padding would never be reached.
  Writer aad;
  write(aad, m.group_id);
  write(aad, m.epoch);
  write(aad, m.content_type);
  write(aad, m.authenticated_data);
  m.ciphertext = *aead_seal(key.key, key.nonce, aad.bytes(), plaintext);
  // The content has to be sealed first, since its ciphertext keys the sender data. The minimum
  // matters here: 8 bytes of plaintext and a 16-byte tag make 24, fewer than the 32 of kHashSize.
  const ByteView sample = ByteView(m.ciphertext).first(std::min(m.ciphertext.size(), kHashSize));
  auto sd_key = *expand_with_label(sender_data_secret, as_bytes("key"), sample, kAeadKeySize);
  auto sd_nonce = *expand_with_label(sender_data_secret, as_bytes("nonce"), sample, kAeadNonceSize);
  // Unlike the content's associated data, this leaves out authenticated_data.
  Writer sd_aad;
  write(sd_aad, m.group_id);
  write(sd_aad, m.epoch);
  write(sd_aad, m.content_type);
  // The empty last field is an all-zero reuse guard. XORed into the nonce it changes nothing,
  // which is why key.nonce could be used above as it is.
  m.encrypted_sender_data = *aead_seal(sd_key, sd_nonce, sd_aad.bytes(), *encode(SenderData{leaf, key.generation, {}}));
  return m;
}

TEST_F(MlsMessageProtection, PaddingMustBeZeros) {
  auto sender = tree();
  auto receiver = tree();
  PrivateMessage header;
  header.group_id = ctx.group_id;
  header.epoch = ctx.epoch;
  header.content_type = ContentType::application;
  // application_data "hi", signature of one byte, then padding.
  const Bytes good = *from_hex("02686901aa000000");
  // As long as the good plaintext, but the padding reads 00 01 00.
  const Bytes bad = *from_hex("02686901aa000100");
  EXPECT_TRUE(unprotect_private(seal_by_hand(sender, sender_data_secret, header, good, 1), receiver,
                                sender_data_secret));
  // Sealed with the right keys, so decryption succeeds and the padding check alone can refuse it.
  EXPECT_FALSE(unprotect_private(seal_by_hand(sender, sender_data_secret, header, bad, 1), receiver,
                                 sender_data_secret));
  // A sender leaf outside the tree is refused.
  SecretTree wide(encryption_secret, 4);
  // Leaf 3 exists in the sender's tree of four but not in the receiver's, which has leaves 0 and
  // 1.
  EXPECT_FALSE(unprotect_private(seal_by_hand(wide, sender_data_secret, header, good, 3), receiver,
                                 sender_data_secret));
}

}  // namespace mls_framing_test
}  // namespace ravik::mls
