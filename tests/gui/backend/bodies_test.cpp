// The control bodies the backend writes and the sorting of a batch into what the interface
// applies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/signaling.h"
#include "gui/backend/bodies.h"
#include "i18n/i18n.h"

namespace ravik::backend {
namespace bodies_test {

// Fills the whole id with one byte value, so equal numbers give equal ids and different numbers
// give different ones.
Uuid id_of(std::uint8_t n) {
  Uuid u;
  u.bytes.fill(n);
  return u;
}

TEST(ControlBodies, AreCompactWithTheirMembersInOrder) {
  // The bodies are compared as text, so a changed member order or an added space fails as surely
  // as a wrong value. The quotes inside the edited text must come out escaped.
  EXPECT_EQ(edit_body(42, R"(say "hi")"), R"({"kind":"ravik.edit.v1","message_id":42,"text":"say \"hi\""})");
  EXPECT_EQ(reply_body(-7, "yes"), R"({"kind":"ravik.reply.v1","reply_to":-7,"text":"yes"})");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. An id that passed through floating
  // point would come out as 9007199254740992 and fail here.
  EXPECT_EQ(delete_body(9007199254740993), R"({"kind":"ravik.delete.v1","message_id":9007199254740993})");
  // The emoji is expected as plain UTF-8 rather than as an escape, and "add" is written out even
  // when it is false.
  EXPECT_EQ(reaction_body(5, "👍", false), R"({"kind":"ravik.reaction.v1","message_id":5,"emoji":"👍","add":false})");
  EXPECT_EQ(reaction_body(5, "x", true), R"({"kind":"ravik.reaction.v1","message_id":5,"emoji":"x","add":true})");
}

TEST(ClassifyFetched, SortsEveryBodyKindByTheFirstRuleThatTakesIt) {
  // The attachment notice expected for message 13 is the English text, so the language is fixed
  // around the call. The old one is copied first and put back before the checks.
  const std::string saved(i18n::current_language());
  i18n::set_language("en");
  const Uuid me = id_of(1);
  const Uuid peer = id_of(2);
  crypto::CallSignal presence{crypto::CallSignal::Presence{peer}};
  // Ids 7, 9, 10, 11, 12, 14 and 17 are expected in none of the lists checked below; 17 is a
  // reaction without its "add" member.
  const std::vector<session::FetchedMessage> batch = {
      {peer, 1, "hello"},
      {me, 2, "mine"},
      {peer, 3, crypto::encode_call_signal(presence)},
      {peer, 4, reaction_body(1, "🙂", true)},
      {me, 5, edit_body(2, "mine, edited")},
      {peer, 6, delete_body(1)},
      {peer, 7, R"({"kind":"ravik.delete.v1","message_id":1,"moderated":true})"},
      {me, 8, reply_body(1, "answer")},
      {peer, 9, R"({"kind":"ravik.keychange.v1"})"},
      {peer, 10, R"({"kind":"ravik.voicemode.v1","encrypted":false})"},
      {peer, 11, R"({"kind":"ravik.preview.v1","message_id":1,"url":"https://a.example","title":"A"})"},
      {peer, 12, R"({"kind":"ravik.ring.v1"})"},
      {peer, 13, R"({"kind":"ravik.image.v1","blob_id":"x"})"},
      {peer, 14, R"({"kind":"ravik.future.v9"})"},
      {peer, 15, R"({"kind":"other.thing"})"},
      {peer, 16, R"({"no":"kind"})"},
      {peer, 17, R"({"kind":"ravik.reaction.v1","message_id":1,"emoji":"x"})"},
      {peer, 18, R"({"kind":"ravik.forward.v1","from":"ann","inner":"hi"})"},
  };
  const FetchedBatchParts parts = classify_fetched(me, batch);
  i18n::set_language(saved);

  // An unknown kind under "ravik." (14) is not shown, while a foreign kind (15) or an object
  // without a kind (16) stays as its raw text. One's own messages get the "(вы) " prefix.
  const std::vector<ChatMessage> messages = {
      {1, "hello"},
      {2, "(вы) mine"},
      {8, "(вы) answer"},
      {13, "An attachment from an earlier Ravik version is no longer available"},
      {15, R"({"kind":"other.thing"})"},
      {16, R"({"no":"kind"})"},
      {18, R"({"kind":"ravik.forward.v1","from":"ann","inner":"hi"})"},
  };
  EXPECT_EQ(parts.messages, messages);
  std::vector<AuthorPair> authors;
  for (const auto& m : messages) authors.push_back(AuthorPair{m.id, m.id == 2 || m.id == 8 ? me : peer});
  EXPECT_EQ(parts.authors, authors);
  EXPECT_EQ(parts.call_signals, (std::vector<ReceivedSignal>{{presence, peer}}));
  EXPECT_EQ(parts.reactions, (std::vector<ReactionItem>{{1, peer, "🙂", true}}));
  // The id is the edited message's, 2, not 5, the id of the message that carried the edit. The new
  // text gets the own-message prefix too.
  EXPECT_EQ(parts.edits, (std::vector<EditItem>{{me, 2, "(вы) mine, edited"}}));
  // The moderator's deletion is not an author's deletion.
  EXPECT_EQ(parts.deletions, (std::vector<DeletionItem>{{1, peer}}));
  // The reply's own id comes first, then the id it answers. Message 8 is therefore both a shown
  // message and a link.
  EXPECT_EQ(parts.reply_links, (std::vector<ReplyLinkItem>{{8, 1}}));
}

TEST(RingNote, IsAnObjectWhoseKindIsTheRingLabel) {
  struct Case {
    std::string_view text;
    bool ring;
  };
  // Further members do no harm, but the label must be the "kind" of an object: an array holding
  // it, the bare word, and an object cut off before its closing brace are all refused.
  const Case cases[] = {
      {R"({"kind":"ravik.ring.v1"})", true},      {R"({"kind":"ravik.ring.v1","call":1})", true},
      {R"({"kind":"ravik.ring.v2"})", false},     {R"(["ravik.ring.v1"])", false},
      {R"({"kind":1})", false},                   {"ravik.ring.v1", false},
      {R"({"kind":"ravik.ring.v1")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ring_note(c.text), c.ring) << c.text;
}

}  // namespace bodies_test
}  // namespace ravik::backend
