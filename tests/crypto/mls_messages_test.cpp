/*
 * Checks the wire encoding of MLS structures by decoding bytes, encoding the value again and
 * demanding identical bytes. A table maps each member name of the JSON vectors to two type-erased
 * checks, one for the round trip and one for truncated input, so a single loop can cover many C++
 * types. Further tests feed malformed bytes to the decoders, round-trip values built in code, and
 * compare the sizes of the encodings that get signed. The vectors and the table are built on first
 * use and then shared by the tests.
 */
#include "crypto/mls/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "mls_test_support.h"

namespace ravik::mls {
namespace mls_messages_test {

using testing::hex;

// Decodes `data` as T, re-encodes it and compares the bytes.
template <class T>
::testing::AssertionResult round_trips(const Bytes& data) {
  // Decoding and encoding failures are reported apart from differing bytes, so a failed assertion
  // shows which half of the codec is at fault.
  auto value = decode<T>(data);
  if (!value) return ::testing::AssertionFailure() << "decode: " << value.error().text();
  auto again = encode(*value);
  if (!again) return ::testing::AssertionFailure() << "encode: " << again.error().text();
  if (*again != data) return ::testing::AssertionFailure() << "re-encoding differs";
  return ::testing::AssertionSuccess();
}

// Lengths run from 0 to one less than the full size, so the complete structure is not tried. Empty
// input has no shorter prefix and passes without a decode.
template <class T>
::testing::AssertionResult every_prefix_fails(const Bytes& data) {
  for (std::size_t n = 0; n < data.size(); ++n) {
    if (decode<T>(ByteView(data).first(n))) {
      return ::testing::AssertionFailure() << "a " << n << "-byte prefix decoded";
    }
  }
  return ::testing::AssertionSuccess();
}

// The function-local static is loaded on the first call and lives until the program ends, so the
// returned reference and the references tests take into it stay valid.
const nlohmann::json& message_vectors() {
  static const nlohmann::json vectors = testing::load_vectors("messages.json");
  return vectors;
}

using Check = std::function<::testing::AssertionResult(const Bytes&)>;

// Order matters: callers use first for the round trip and second for the truncation check. Both
// function templates have the same signature once T is fixed, which lets them share one Check
// type.
template <class T>
std::pair<Check, Check> checks() {
  return {&round_trips<T>, &every_prefix_fails<T>};
}

// Keys are the member names used in the JSON file. Full messages share MlsMessage, since the wire
// format inside the bytes selects the variant; bare structures name their own type. A new member
// in the vectors needs a row here or the vector test stops.
const std::map<std::string, std::pair<Check, Check>>& field_types() {
  static const std::map<std::string, std::pair<Check, Check>> types = {
      {"mls_welcome", checks<MlsMessage>()},
      {"mls_group_info", checks<MlsMessage>()},
      {"mls_key_package", checks<MlsMessage>()},
      {"ratchet_tree", checks<RatchetTree>()},
      {"group_secrets", checks<GroupSecrets>()},
      {"add_proposal", checks<Add>()},
      {"update_proposal", checks<Update>()},
      {"remove_proposal", checks<Remove>()},
      {"pre_shared_key_proposal", checks<PreSharedKey>()},
      {"re_init_proposal", checks<ReInit>()},
      {"external_init_proposal", checks<ExternalInit>()},
      {"group_context_extensions_proposal", checks<GroupContextExtensions>()},
      {"commit", checks<Commit>()},
      {"public_message_application", checks<MlsMessage>()},
      {"public_message_proposal", checks<MlsMessage>()},
      {"public_message_commit", checks<MlsMessage>()},
      {"private_message", checks<MlsMessage>()},
  };
  return types;
}

TEST(MlsMessages, EveryVectorStructureDecodesAndReencodesToIdenticalBytes) {
  const auto& vectors = message_vectors();
  ASSERT_EQ(vectors.size(), 300u);
  std::size_t checked = 0;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    for (const auto& [name, value] : vectors[i].items()) {
      auto it = field_types().find(name);
      ASSERT_NE(it, field_types().end()) << "unexpected member " << name;
      EXPECT_TRUE(it->second.first(hex(value))) << "entry " << i << " " << name;
      ++checked;
    }
  }
  // Names within an entry are unique and each must be in the table, so an entry adds at most 17.
  // Reaching 300 * 17 = 5100 therefore proves that no entry lacks a member.
  EXPECT_EQ(checked, 300u * field_types().size());
}

// Entry 0 alone is used here. A structure of n bytes costs n decodes, one for each length from 0
// to n - 1.
TEST(MlsMessages, EveryTruncationOfAVectorStructureIsRejected) {
  const auto& vectors = message_vectors();
  for (const auto& [name, value] : vectors[0].items()) {
    EXPECT_TRUE(field_types().at(name).second(hex(value))) << name;
  }
}

TEST(MlsMessages, WireFormatsOfTheVectorMessages) {
  const auto& v = message_vectors()[0];
  struct Case {
    const char* name;
    WireFormat format;
  };
  const Case cases[] = {
      {"mls_welcome", wire_format::kWelcome},
      {"mls_group_info", wire_format::kGroupInfo},
      {"mls_key_package", wire_format::kKeyPackage},
      {"public_message_application", wire_format::kPublicMessage},
      {"public_message_commit", wire_format::kPublicMessage},
      {"private_message", wire_format::kPrivateMessage},
  };
  for (const auto& c : cases) {
    auto m = decode<MlsMessage>(hex(v[c.name]));
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->wire_format(), c.format) << c.name;
  }
  auto app = decode<MlsMessage>(hex(v["public_message_application"]));
  const auto& pub = std::get<PublicMessage>(app->message);
  EXPECT_EQ(pub.content.content_type(), ContentType::application);
  auto commit = decode<MlsMessage>(hex(v["public_message_commit"]));
  // The tag is present for a commit, while a proposal is encoded without one, as the round trip of
  // built structures shows further down.
  EXPECT_FALSE(std::get<PublicMessage>(commit->message).auth.confirmation_tag.empty());
}

TEST(MlsMessages, TrailingBytesAreRejected) {
  const auto& v = message_vectors()[0];
  for (const char* name : {"mls_key_package", "private_message", "commit"}) {
    Bytes data = hex(v[name]);
    // One zero byte after a complete structure must make the round trip fail; leftover input is
    // not silently dropped.
    data.push_back(0);
    EXPECT_FALSE(field_types().at(name).first(data)) << name;
  }
}

TEST(MlsMessages, UnknownSelectorsAreRejected) {
  // Version 2, unknown wire format, reserved content type, unknown proposal type, unknown
  // sender type, unknown credential type.
  const char* cases[] = {
      "00020005",
      "00010006",
      ("00010002" "00" "0000000000000000" "00" "00" "00" "00"),
      ("0008" "00000000"),
  };
  EXPECT_FALSE(decode<MlsMessage>(*from_hex(cases[0])));
  EXPECT_FALSE(decode<MlsMessage>(*from_hex(cases[1])));
  EXPECT_FALSE(decode<MlsMessage>(*from_hex(cases[2])));
  EXPECT_FALSE(decode<Proposal>(*from_hex(cases[3])));
  EXPECT_FALSE(decode<Sender>(*from_hex("05")));
  EXPECT_FALSE(decode<Credential>(*from_hex("000300")));
  // Two valid senders guard against a decoder that refuses everything: type 1 is followed by a
  // four-byte index, here 7, while type 4 stands alone with no further bytes.
  EXPECT_TRUE(decode<Sender>(*from_hex("0100000007")));
  EXPECT_TRUE(decode<Sender>(*from_hex("04")));
}

TEST(MlsMessages, BuiltStructuresRoundTrip) {
  FramedContent content;
  content.group_id = to_bytes("group");
  content.epoch = 9;
  content.sender = {SenderType::member, 3};
  content.authenticated_data = to_bytes("ad");
  Commit commit;
  // The commit holds both kinds of entry, a proposal written out in full and a plain byte string
  // in its place, so the round trip has to keep the two apart.
  commit.proposals.push_back({Proposal{Remove{2}}});
  commit.proposals.push_back({Bytes{1, 2, 3}});
  content.content = commit;

  AuthenticatedContent ac{wire_format::kPublicMessage, content, {to_bytes("sig"), to_bytes("tag")}};
  auto encoded = encode(ac);
  ASSERT_TRUE(encoded);
  auto back = decode<AuthenticatedContent>(*encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ac);

  // A proposal carries no confirmation tag on the wire.
  content.content = Proposal{ExternalInit{to_bytes("kem")}};
  PublicMessage pm{content, {to_bytes("sig"), {}}, to_bytes("mac")};
  auto pm_back = decode<PublicMessage>(*encode(pm));
  ASSERT_TRUE(pm_back);
  EXPECT_EQ(*pm_back, pm);

  // This PSK kind is described by usage, group id and epoch instead of the psk_id that external
  // PSKs use, so it takes a different branch of the codec.
  PreSharedKeyId resumption;
  resumption.psktype = PskType::resumption;
  resumption.usage = ResumptionPskUsage::branch;
  resumption.psk_group_id = to_bytes("g");
  resumption.psk_epoch = 5;
  resumption.psk_nonce = Bytes(32, 7);
  EXPECT_EQ(*decode<PreSharedKeyId>(*encode(resumption)), resumption);
}

TEST(MlsMessages, TbsEncodingsAddGroupContextOnlyWhereRequired) {
  FramedContent content;
  content.group_id = to_bytes("g");
  content.content = Bytes{1};
  GroupContext ctx;
  ctx.group_id = to_bytes("g");
  content.sender = {SenderType::member, 0};
  // A member's content cannot be encoded for signing without the group context, so the null
  // pointer gives an error. An external sender needs none.
  EXPECT_FALSE(encode_framed_content_tbs(wire_format::kPrivateMessage, content, nullptr));
  auto with = encode_framed_content_tbs(wire_format::kPrivateMessage, content, &ctx);
  ASSERT_TRUE(with);
  content.sender = {SenderType::external, 0};
  auto without = encode_framed_content_tbs(wire_format::kPublicMessage, content, nullptr);
  ASSERT_TRUE(without);
  // Both wire formats and both senders encode to equal lengths, a sender being one type byte and a
  // four-byte index. The size difference is therefore exactly the encoded context.
  EXPECT_EQ(with->size(), without->size() + encode(ctx)->size());

  LeafNode leaf;
  leaf.leaf_node_source = LeafNodeSource::key_package;
  const auto kp_tbs = *encode_leaf_node_tbs(leaf, to_bytes("group"), 1);
  leaf.leaf_node_source = LeafNodeSource::update;
  const auto up_tbs = *encode_leaf_node_tbs(leaf, to_bytes("group"), 1);
  // Lifetime (16 bytes) goes; group_id (6) and leaf_index (4) come.
  EXPECT_EQ(up_tbs.size() + 16, kp_tbs.size() + 10);
}

}  // namespace mls_messages_test
}  // namespace ravik::mls
