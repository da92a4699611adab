/*
 * Checks how a WebConv becomes a RawConv: entries turn into history rows, an attachment or a reply
 * is packed as a JSON body into the row's text, and reactions add rows of their own. The tests
 * build input with entry() and attachment(), then set or reset single fields, and pass kMe as the
 * user behind entries flagged as mine. Bodies are compared as exact text, so key order and
 * escaping count, and several are also parsed back. Times travel apart from the rows, in a map
 * from message id to text.
 */
#include "core/wire/imported_body.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/wire/markers.h"

namespace ravik::wire {
namespace imported_body_test {

using common::parse_uuid;

const Uuid kConv = *parse_uuid("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kMe = *parse_uuid("11111111-0000-4000-8000-00000000000a");
const Uuid kPeer = *parse_uuid("22222222-0000-4000-8000-00000000000b");
const Uuid kThird = *parse_uuid("33333333-0000-4000-8000-00000000000c");
const Uuid kBlob = *parse_uuid("f0000000-0000-4000-8000-000000000001");
const Uuid kImage = *parse_uuid("f0000000-0000-4000-8000-000000000002");
const std::string kKey = std::string(43, 'A') + "=";  // 32 zero bytes

// Only a foreign entry gets a sender here; an own entry has just the flag, so its row's sender
// must come from the user id given to the conversion. created_at stays unset, which is why tests
// that set no time expect an empty map.
WebEntry entry(std::int64_t id, bool mine, std::optional<std::string> text) {
  WebEntry e;
  e.id = id;
  e.mine = mine;
  if (!mine) e.sender_user_id = kPeer;
  e.text = std::move(text);
  return e;
}

// Has both a blob id and a key, the two fields a reference can't do without. Tests reset one of
// them to make it unusable.
WebFileRef attachment(const Uuid& blob, std::string name) {
  WebFileRef f;
  f.blob_id = blob;
  f.key = kKey;
  f.name = std::move(name);
  f.mime = "image/png";
  f.size = 77;
  return f;
}

TEST(ImportedBody, OwnPlainMessageKeepsItsText) {
  WebConv c{kConv, {entry(7, true, "hi")}, {}};
  const RawConv raw = web_conversation_to_raw(c, kMe);
  EXPECT_EQ(raw.id, kConv);
  ASSERT_EQ(raw.messages.size(), 1u);
  EXPECT_EQ(raw.messages[0], (HistoryRow{7, kMe, "hi"}));
  EXPECT_TRUE(raw.created_at.empty());
}

TEST(ImportedBody, ReplyBecomesACompactReplyMarker) {
  WebEntry e = entry(4, false, "ok");
  e.reply_to = 3;
  e.created_at = "2026-03-01T12:00:00Z";
  const RawConv raw = web_conversation_to_raw(WebConv{kConv, {e}, {}}, kMe);
  ASSERT_EQ(raw.messages.size(), 1u);
  EXPECT_EQ(raw.messages[0].sender, kPeer);
  // Exact text: no spaces, and the keys in alphabetical order (kind, reply_to, text).
  EXPECT_EQ(raw.messages[0].text, R"({"kind":"ravik.reply.v1","reply_to":3,"text":"ok"})");
  EXPECT_EQ(parse_reply_marker(raw.messages[0].text), (ReplyMarker{.reply_to = 3, .text = "ok"}));
  EXPECT_EQ(raw.created_at, (std::map<std::int64_t, std::string>{{4, "2026-03-01T12:00:00Z"}}));
}

TEST(ImportedBody, AttachmentChoiceAndFallback) {
  struct Case {
    const char* what;
    std::optional<WebFileRef> file;
    std::optional<WebFileRef> image;
    std::optional<std::string> text;
    std::optional<std::string> want_body;  // none: no row
  };
  // An unusable file does not hand over to the image. The case with no_key also carries a good
  // image, yet the text is what must come out.
  WebFileRef no_key = attachment(kBlob, "nokey");
  no_key.key.reset();
  WebFileRef no_blob = attachment(kBlob, "noblob");
  no_blob.blob_id.reset();
  const std::string file_body = *web_file_ref_value(attachment(kBlob, "f.png"));
  const std::string image_body = *web_file_ref_value(attachment(kImage, "i.png"));
  // The 2 has to match the reply_to set on each entry in the loop below, or the text cases would
  // fail.
  auto reply = [](std::string text) { return reply_marker_json({.reply_to = 2, .text = std::move(text)}); };
  const Case cases[] = {
      {"file wins over image", attachment(kBlob, "f.png"), attachment(kImage, "i.png"), "dropped", file_body},
      {"image alone", std::nullopt, attachment(kImage, "i.png"), std::nullopt, image_body},
      {"file without key falls back to text", no_key, attachment(kImage, "i.png"), "words", reply("words")},
      {"file without blob id falls back to text", no_blob, std::nullopt, "words", reply("words")},
      {"unusable file and no text", no_key, std::nullopt, std::nullopt, std::nullopt},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"empty text is still text", std::nullopt, std::nullopt, "", reply("")},
  };
  for (const auto& c : cases) {
    WebEntry e = entry(5, false, c.text);
    e.file = c.file;
    e.image = c.image;
    e.reply_to = 2;  // dropped with an attachment, kept with a text
    const RawConv raw = web_conversation_to_raw(WebConv{kConv, {e}, {}}, kMe);
    // An entry without a usable body leaves no row at all, not an empty one, so there is no
    // messages[0] to look at.
    if (!c.want_body) {
      EXPECT_TRUE(raw.messages.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(raw.messages.size(), 1u) << c.what;
    EXPECT_EQ(raw.messages[0].text, *c.want_body) << c.what;
  }
  // The attachment bodies are real file references: the image alone is the image.
  EXPECT_EQ(parse_file_ref(image_body)->blob_id, kImage);
  EXPECT_EQ(parse_file_ref(file_body)->blob_id, kBlob);
}

TEST(ImportedBody, FileBodyHasSortedKeysAndKeepsTheKeyText) {
  WebFileRef f = attachment(kBlob, "a \"b\".png");
  f.thumb = "dGh1bWI=";
  EXPECT_EQ(*web_file_ref_value(f),
            R"({"blob_id":"f0000000-0000-4000-8000-000000000001","key":")" + kKey +
                R"(","kind":"ravik.file.v2","mime":"image/png","name":"a \"b\".png","size":77,"thumb":"dGh1bWI="})");
  // The key is copied as it stands and not decoded, so even text that is no base64 comes through
  // unchanged.
  f.key = "not base64 at all";
  f.thumb.reset();
  // An empty mime is a value and is kept; only an absent one, as after the reset below, is
  // replaced by application/octet-stream.
  f.mime = "";
  EXPECT_EQ(*web_file_ref_value(f),
            R"({"blob_id":"f0000000-0000-4000-8000-000000000001","key":"not base64 at all","kind":"ravik.file.v2",)"
            R"("mime":"","name":"a \"b\".png","size":77})");
  f.mime.reset();
  EXPECT_NE(web_file_ref_value(f)->find(R"("mime":"application/octet-stream")"), std::string::npos);
  // A body with a real 32-byte key reads back as a FileRef with every field.
  WebFileRef real = attachment(kBlob, "r.png");
  auto ref = parse_file_ref(*web_file_ref_value(real));
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->blob_id, kBlob);
  EXPECT_EQ(ref->name, "r.png");
  EXPECT_EQ(ref->mime, "image/png");
  EXPECT_EQ(ref->size, 77u);
  EXPECT_FALSE(ref->thumb);
  WebFileRef none = real;
  none.blob_id.reset();
  EXPECT_EQ(web_file_ref_value(none), std::nullopt);
  none = real;
  none.key.reset();
  EXPECT_EQ(web_file_ref_value(none), std::nullopt);
}

// The first three entries are dropped, and their times with them, so the map ends up empty. The
// fourth names kThird as sender but is flagged as mine; the flag wins and the row goes to kMe.
TEST(ImportedBody, EntriesThatGiveNoRow) {
  WebEntry deleted = entry(1, false, "gone");
  deleted.deleted = true;
  deleted.created_at = "t-deleted";
  WebEntry no_id = entry(2, true, "no id");
  no_id.id.reset();
  no_id.created_at = "t-no-id";
  WebEntry no_sender = entry(3, false, "who?");
  no_sender.sender_user_id.reset();
  no_sender.created_at = "t-no-sender";
  WebEntry mine_with_other_sender = entry(4, true, "mine");
  mine_with_other_sender.sender_user_id = kThird;
  const RawConv raw =
      web_conversation_to_raw(WebConv{kConv, {deleted, no_id, no_sender, mine_with_other_sender}, {}}, kMe);
  ASSERT_EQ(raw.messages.size(), 1u);
  EXPECT_EQ(raw.messages[0], (HistoryRow{4, kMe, "mine"}));
  EXPECT_TRUE(raw.created_at.empty());
}

TEST(ImportedBody, LaterEntryWithTheSameIdReplacesItsTime) {
  WebEntry a = entry(8, true, "a");
  a.created_at = "first";
  WebEntry b = entry(8, true, "b");
  b.created_at = "second";
  const RawConv raw = web_conversation_to_raw(WebConv{kConv, {a, b}, {}}, kMe);
  // Both rows stay although they share id 8. Only the time map, which has one slot per id, lets
  // the second entry overwrite the first.
  EXPECT_EQ(raw.messages.size(), 2u);
  EXPECT_EQ(raw.created_at.at(8), "second");
}

TEST(ImportedBody, ReactionsBecomeRowsWithNegativeIds) {
  WebConv c{kConv,
            {entry(9, false, "pic")},
            {WebReactionGroup{9, {{"👍", {kPeer, kMe}}, {"🔥", {kThird}}}}, WebReactionGroup{3, {{"x", {}}}}}};
  const RawConv raw = web_conversation_to_raw(c, kMe);
  // One entry plus three reactions: two users for the first emoji and one for the second. The
  // group for message 3 has an emoji without users and adds nothing. Ids fall in reading order: -1
  // and -2 for the first emoji, -3 for the second.
  ASSERT_EQ(raw.messages.size(), 4u);
  EXPECT_EQ(raw.messages[1], (HistoryRow{-1, kPeer, R"({"add":true,"emoji":"👍","kind":"ravik.reaction.v1","message_id":9})"}));
  EXPECT_EQ(raw.messages[2], (HistoryRow{-2, kMe, R"({"add":true,"emoji":"👍","kind":"ravik.reaction.v1","message_id":9})"}));
  EXPECT_EQ(raw.messages[3].message_id, -3);
  EXPECT_EQ(raw.messages[3].sender, kThird);
  EXPECT_EQ(parse_reaction_marker(raw.messages[3].text),
            (ReactionMarker{.message_id = 9, .emoji = "🔥", .add = true}));
  EXPECT_EQ(raw.created_at.size(), 0u);

  // The synthetic ids count from -1 again in each conversation.
  const auto both = import_web_conversations({c, c}, kMe);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], raw);
  EXPECT_EQ(both[1], raw);
}

TEST(ImportedBody, MessageRowValue) {
  // A row is written as an array of id, sender and text, so position carries the meaning. The
  // quotes inside the text are escaped once by dump().
  const nlohmann::json v = message_row_value(HistoryRow{-5, kPeer, "a \"q\""});
  EXPECT_EQ(v.dump(), R"([-5,"22222222-0000-4000-8000-00000000000b","a \"q\""])");
}

}  // namespace imported_body_test
}  // namespace ravik::wire
