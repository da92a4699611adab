// The pictures the backend fetches for the interface (custom emoji, stickers, avatars) and the
// avatar changes, against the loopback test node with images made in the test.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

#include "crypto/primitives.h"
#include "image_support.h"
#include "message_support.h"
#include "testnode/node_admin.h"

namespace ravik::backend::testing {
namespace images_test {

using namespace image_support;

TEST(BackendPictures, EmojiAndStickersAreShownAsTheNodeHasThem) {
  EnglishTexts english;
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend b;
  sign_up(b, node, dir.path() / "a", "alice");
  // Three ids for three outcomes: one the node has no picture for, one with real images, and one
  // whose stored bytes are no image.
  const Uuid unknown = crypto::random_uuid_v4();
  const Uuid good = crypto::random_uuid_v4();
  const Uuid junk = crypto::random_uuid_v4();
  // A PNG and a WebP, so both formats are decoded on the way back. Neither is square and their
  // sizes differ, so swapped sides or a mixed-up emoji and sticker would fail the size checks
  // below.
  testnode::set_custom_picture(node, testnode::PictureOf::kEmoji, good.to_string(), png_of(gradient(24, 20)));
  testnode::set_custom_picture(node, testnode::PictureOf::kSticker, good.to_string(), webp_of(gradient(64, 48)));
  testnode::set_custom_picture(node, testnode::PictureOf::kEmoji, junk.to_string(), Bytes{'n', 'o', 'p', 'e'});
  testnode::set_custom_picture(node, testnode::PictureOf::kSticker, junk.to_string(), Bytes{'n', 'o', 'p', 'e'});

  // An id without a picture is still answered: the event carries the id that was asked for and an
  // empty image, so the asker can match it and stop waiting.
  b.send(command::FetchEmoji{unknown});
  auto none = b.next_of<event::EmojiImage>();
  EXPECT_EQ(none.emoji_id, unknown);
  EXPECT_FALSE(none.image.has_value());
  b.send(command::FetchSticker{unknown});
  auto no_sticker = b.next_of<event::StickerImage>();
  EXPECT_EQ(no_sticker.sticker_id, unknown);
  EXPECT_FALSE(no_sticker.image.has_value());
  // An absent picture is no error.
  for (const auto& e : events_until_settled(b)) EXPECT_FALSE(std::holds_alternative<event::ErrorText>(e));

  b.send(command::FetchEmoji{good});
  auto emoji = b.next_of<event::EmojiImage>();
  EXPECT_EQ(emoji.emoji_id, good);
  ASSERT_TRUE(emoji.image.has_value());
  EXPECT_EQ(emoji.image->width, 24U);
  EXPECT_EQ(emoji.image->height, 20U);
  // Decoded pixels are RGBA at four bytes each with no row padding: 24 * 20 * 4 = 1920 bytes.
  EXPECT_EQ(emoji.image->pixels.size(), std::size_t{24} * 20 * 4);
  b.send(command::FetchSticker{good});
  auto sticker = b.next_of<event::StickerImage>();
  EXPECT_EQ(sticker.sticker_id, good);
  ASSERT_TRUE(sticker.image.has_value());
  EXPECT_EQ(sticker.image->pixels.size(), std::size_t{64} * 48 * 4);

  // Both kinds share one error text, so a sticker that can't be decoded is also reported with the
  // emoji prefix. The flag is streamed to show which round failed.
  for (bool as_sticker : {false, true}) {
    if (as_sticker) {
      b.send(command::FetchSticker{junk});
    } else {
      b.send(command::FetchEmoji{junk});
    }
    EXPECT_TRUE(b.next_of<event::ErrorText>().text.starts_with("could not decode the emoji: ")) << as_sticker;
  }
  // A broken picture differs from an absent one: it gives an error and no image event, not even an
  // empty one. Draining until settled also catches an event that arrives after the error.
  for (const auto& e : events_until_settled(b)) {
    EXPECT_FALSE(std::holds_alternative<event::EmojiImage>(e));
    EXPECT_FALSE(std::holds_alternative<event::StickerImage>(e));
  }
}

// The GET count at the node covers both backends, so each expected total below also shows which
// steps were answered without a request.
TEST(BackendAvatars, AnAvatarSetOnOneSideIsReadAgainOnlyWhereItsSlotWasDropped) {
  EnglishTexts english;
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend alice(quick_options());
  Backend bob(quick_options());
  const Uuid alice_id = sign_up(alice, node, dir.path() / "a", "alice").user_id;
  sign_up(bob, node, dir.path() / "b", "bob");
  const std::string avatar_path = "/v1/avatars/users/" + alice_id.to_string();

  // Bob asks before there is an avatar. The empty answer fills his slot, and this is the first GET
  // counted below.
  bob.send(command::FetchUserAvatar{alice_id});
  auto before = bob.next_of<event::UserAvatar>();
  EXPECT_EQ(before.user_id, alice_id);
  EXPECT_FALSE(before.image.has_value());

  const fs::path chosen = dir.path() / "me.webp";
  write_bytes(chosen, png_of(gradient(1000, 600)));  // a PNG, whatever the name says
  alice.send(command::SetAvatar{chosen.string()});
  auto own = alice.next_of<event::UserAvatar>();
  EXPECT_EQ(own.user_id, alice_id);
  ASSERT_TRUE(own.image.has_value());
  // The source is 1000 x 600, so keeping its proportions at width 256 would give a height of about
  // 154. Checking both sides shows that the prepared picture is square.
  EXPECT_EQ(own.image->width, 256U);
  EXPECT_EQ(own.image->height, 256U);

  // The other side keeps the answer its slot holds: no second request.
  bob.send(command::FetchUserAvatar{alice_id});
  EXPECT_FALSE(bob.next_of<event::UserAvatar>().image.has_value());
  // The one GET is Bob's first fetch. Alice's change sent her the new picture without a GET, and
  // Bob's repeated fetch was answered from his slot, which still says there is none.
  EXPECT_EQ(requests_to(node, "GET", avatar_path), 1U);

  // The own side dropped its entry on the change: its next fetch reads the node.
  alice.send(command::FetchUserAvatar{alice_id});
  EXPECT_TRUE(alice.next_of<event::UserAvatar>().image.has_value());
  EXPECT_EQ(requests_to(node, "GET", avatar_path), 2U);

  // The removal is answered with the same event type as a fetch. It has to be taken here, or the
  // next wait would receive it in place of the fetch's answer.
  alice.send(command::RemoveAvatar{});
  auto removed = alice.next_of<event::UserAvatar>();
  EXPECT_EQ(removed.user_id, alice_id);
  EXPECT_FALSE(removed.image.has_value());
  alice.send(command::FetchUserAvatar{alice_id});
  EXPECT_FALSE(alice.next_of<event::UserAvatar>().image.has_value());
  // One GET from Bob and two from Alice, after the change and after the removal. The removal
  // dropped her entry as well, so the empty image just received is the node's own answer.
  EXPECT_EQ(requests_to(node, "GET", avatar_path), 3U);
}

TEST(BackendAvatars, AnUnreadableChoiceIsReportedAndNothingIsUploaded) {
  EnglishTexts english;
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend b;
  sign_up(b, node, dir.path() / "a", "alice");
  const fs::path junk = dir.path() / "junk.png";
  write_bytes(junk, Bytes{'x', 'y', 'z'});
  // No server with this id is created. The error expected for it is still about the image, so the
  // file is prepared before the server matters.
  const Uuid server = crypto::random_uuid_v4();
  struct Case {
    BackendCommand command;
  };
  // A file that is no image, a path with no file, and the server variant with the same bad file
  // all have to end in the same kind of error.
  const Case cases[] = {
      {command::SetAvatar{junk.string()}},
      {command::SetAvatar{(dir.path() / "missing.png").string()}},
      {command::SetServerAvatar{junk.string(), server}},
  };
  for (const auto& c : cases) {
    b.send(c.command);
    const std::string text = b.next_of<event::ErrorText>().text;
    EXPECT_TRUE(text.starts_with("could not prepare the image: ")) << text;
  }
  // The error text alone would not rule out an upload, so the PUTs are counted at the node too.
  EXPECT_EQ(requests_to(node, "PUT", "/v1/avatars/users"), 0U);
  EXPECT_EQ(requests_to(node, "PUT", "/v1/avatars/servers/" + server.to_string()), 0U);
}

TEST(BackendAvatars, ServerAvatarsChangeOnlyForTheOwnerAndARefusalKeepsTheCachedPicture) {
  EnglishTexts english;
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend owner;
  Backend member;
  sign_up(owner, node, dir.path() / "a", "alice");
  sign_up(member, node, dir.path() / "b", "bob");
  owner.send(command::CreateServer{"Club", std::nullopt});
  const Uuid server = owner.next_of<event::ServerCreated>().server_id;
  owner.send(command::AddServerMember{"bob", server});
  // Waiting for the member list makes sure the addition has been answered before Bob asks for the
  // server's avatar.
  owner.next_of<event::ServerMembers>();

  const fs::path chosen = dir.path() / "club.jpg";
  write_bytes(chosen, jpeg_of(gradient(300, 200)));
  owner.send(command::SetServerAvatar{chosen.string(), server});
  auto set = owner.next_of<event::ServerAvatar>();
  EXPECT_EQ(set.server_id, server);
  ASSERT_TRUE(set.image.has_value());
  EXPECT_EQ(set.image->width, 256U);

  member.send(command::FetchServerAvatar{server});
  ASSERT_TRUE(member.next_of<event::ServerAvatar>().image.has_value());
  const std::string path = "/v1/avatars/servers/" + server.to_string();
  // Only the member's fetch counts: the owner got the new picture from the change itself.
  EXPECT_EQ(requests_to(node, "GET", path), 1U);

  // Bob is a member but not the owner, so his removal ends in an error. Had it dropped his cached
  // entry anyway, the fetch after it would raise the GET count to 2.
  member.send(command::RemoveServerAvatar{server});
  member.next_of<event::ErrorText>();
  member.send(command::FetchServerAvatar{server});
  ASSERT_TRUE(member.next_of<event::ServerAvatar>().image.has_value());
  EXPECT_EQ(requests_to(node, "GET", path), 1U);  // still the cached picture

  // The same command from the owner succeeds, so the refusal above was due to who sent it.
  owner.send(command::RemoveServerAvatar{server});
  auto removed = owner.next_of<event::ServerAvatar>();
  EXPECT_FALSE(removed.image.has_value());
}

TEST(BackendAvatars, TheConversationPeerIsTheOneOtherMember) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend alice;
  Backend bob;
  Backend carol;
  sign_up(alice, node, dir.path() / "a", "alice");
  const Uuid bob_id = sign_up(bob, node, dir.path() / "b", "bob").user_id;
  sign_up(carol, node, dir.path() / "c", "carol");
  const Uuid direct = start_between(alice, bob, "bob");
  alice.send(command::FetchConversationPeer{direct});
  auto peer = alice.next_of<event::ConversationPeer>();
  EXPECT_EQ(peer.conversation_id, direct);
  EXPECT_TRUE(peer.direct);
  EXPECT_EQ(peer.user_id, bob_id);
  // Asked from the other side, the same conversation is direct too.
  bob.send(command::FetchConversationPeer{direct});
  EXPECT_TRUE(bob.next_of<event::ConversationPeer>().direct);

  // Two names make a conversation of three with Alice, so there is no single other member to
  // report.
  alice.send(command::StartConversation{"bob, carol", true});
  const auto list = alice.next_of<event::Conversations>();
  std::optional<Uuid> group;
  // The list also holds the direct conversation, so the new one is found as the entry with a
  // different id.
  for (const auto& c : list.conversations) {
    if (c.conversation_id != direct) group = c.conversation_id;
  }
  ASSERT_TRUE(group.has_value());
  alice.send(command::FetchConversationPeer{*group});
  auto none = alice.next_of<event::ConversationPeer>();
  EXPECT_EQ(none.conversation_id, *group);
  EXPECT_FALSE(none.direct);
}

}  // namespace images_test
}  // namespace ravik::backend::testing
