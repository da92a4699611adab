/*
 * Checks the JSON document that carries exported message history, in a raw form that is both
 * written and read here and a web form that is only read. Sample conversations and file copies go
 * through raw_history_json() and come back through read_history_document(), which must give equal
 * values. Other tests feed hand-written documents to the reader to pin down which faults reject
 * everything, which are tolerated, and how the error text begins. The sample builders are shared,
 * and several expectations depend on the order and ids they produce, so change both together.
 */
#include "core/wire/history_document.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/wire/forward.h"
#include "core/wire/markers.h"
#include "core/wire/notes.h"
#include "core/wire/sticker.h"
#include "i18n/i18n.h"

namespace ravik::wire {
namespace history_document_test {

using common::parse_uuid;

const Uuid kConvA = *parse_uuid("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kConvB = *parse_uuid("bbbbbbbb-0000-4000-8000-000000000002");
const Uuid kConvC = *parse_uuid("cccccccc-0000-4000-8000-000000000003");
const Uuid kMe = *parse_uuid("11111111-0000-4000-8000-00000000000a");
const Uuid kPeer = *parse_uuid("22222222-0000-4000-8000-00000000000b");
const Uuid kBlob1 = *parse_uuid("f0000000-0000-4000-8000-000000000001");
const Uuid kBlob2 = *parse_uuid("f0000000-0000-4000-8000-000000000002");
const Uuid kCopy1 = *parse_uuid("c0000000-0000-4000-8000-000000000001");
const Uuid kCopy2 = *parse_uuid("c0000000-0000-4000-8000-000000000002");

FileRef file(const Uuid& blob, std::string name, std::string mime, bool thumb) {
  // The key is 32 copies of the last byte of the blob id. An id ending in 01 gives 32 bytes of
  // 0x01, so kBlob1 and kCopy1 get the same key while their ids differ.
  const Bytes key(32, static_cast<std::uint8_t>(blob.bytes[15]));
  // A named local rather than a temporary, because the optional view passed below refers to these
  // bytes and they must outlive the call.
  const Bytes preview{9, 8, 7};
  return new_file_ref(blob, key, std::move(name), std::move(mime), 4096,
                      thumb ? std::optional<ByteView>(preview) : std::nullopt);
}

// Bodies of every kind a stored message can hold.
std::vector<std::string> every_kind_of_body() {
  // Positions matter: the round-trip test picks bodies by index, for example 2 for the file, 5 for
  // the sticker, 8 for the delete marker and 11 for the voice mode note. Add new kinds at the end,
  // or those indices point at other bodies.
  return {
      "plain text with \"quotes\", a tab\t and ёжик",
      R"({"looks": "like json", "kind": "not ours"})",
      file_ref_json(file(kBlob1, "photo.jpg", "image/jpeg", true)),
      forwarded_json(forwarded("Anna", file_ref_json(file(kBlob2, "doc.pdf", "application/pdf", false)))),
      forwarded_json(forwarded("Bob", "just words")),
      sticker_body(kConvC, kBlob2, "cat"),
      reply_marker_json({.reply_to = 3, .text = "ok"}),
      edit_marker_json({.message_id = 3, .text = "fixed"}),
      delete_marker_json({.message_id = 4, .moderated = true}),
      reaction_marker_json({.message_id = 3, .emoji = "🔥", .add = true}),
      std::string(kKeyChangeNote),
      voice_mode_note_json(voice_mode_note(false)),
      R"({"kind":"ravik.preview.v1","url":"https://example.org","title":"t"})",
      R"({"kind":"ravik.call.v1","v":1})",
      R"({"kind":"ravik.future.v9"})",
  };
}

// Conversation A holds one message for each body, with ids from 1, so the body at index i has id i
// + 1. Odd ids come from kMe and even ones from kPeer.
std::vector<RawConv> sample_conversations() {
  RawConv a{.id = kConvA, .messages = {}, .created_at = {}};
  std::int64_t id = 1;
  for (const auto& body : every_kind_of_body()) {
    a.messages.push_back(HistoryRow{id, id % 2 ? kMe : kPeer, body});
    // id % 9 + 1 stays within 1 to 9, so the day has one digit after the fixed 0. Id 1 gives
    // 2026-01-02, id 8 gives 2026-01-09 and id 9 starts again at 2026-01-01.
    a.created_at[id] = "2026-01-0" + std::to_string(id % 9 + 1) + "T10:00:00Z";
    ++id;
  }
  // Ids 9 and 10 are chosen because they sort differently as numbers and as text, which the key
  // order test relies on. The message with id -1 has no time, so negative ids and incomplete time
  // tables both pass through the round trip.
  RawConv b{.id = kConvB,
            .messages = {{9, kPeer, "nine"}, {10, kMe, "ten"}, {-1, kPeer, "negative"}},
            .created_at = {{9, "2026-02-01T00:00:00Z"}, {10, "2026-02-02T00:00:00Z"}}};
  // Covers an empty message text and a conversation without a single time.
  RawConv c{.id = kConvC, .messages = {{7, kMe, ""}}, .created_at = {}};
  return {a, b, c};
}

std::vector<HistoryFile> sample_files() {
  return {{kBlob1, file(kCopy1, "photo.jpg", "image/jpeg", true)},
          {kBlob2, file(kCopy2, "doc.pdf", "application/pdf", false)}};
}

// Outside strings, the document holds no white space at all.
bool compact_outside_strings(const std::string& text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      // In "a\" b" the space still counts as inside; without the skip the scan would leave the
      // string at the escaped quote and report that space.
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r') {
      return false;
    }
  }
  return true;
}

TEST(HistoryDocument, WrittenAndReadBackWithEveryKindAndFileCopies) {
  const auto convs = sample_conversations();
  const auto files = sample_files();
  const std::string doc = raw_history_json(convs, files);

  auto back = read_history_document(doc, kMe);
  ASSERT_TRUE(back) << back.error().text();
  // Whole structures are compared, so message order, senders, texts and times must all match, not
  // just the number of conversations.
  EXPECT_EQ(back->conversations, convs);
  EXPECT_EQ(back->files, files);
  // The bodies come back byte for byte, so each still reads as its kind.
  const auto& rows = back->conversations[0].messages;
  EXPECT_EQ(parse_file_ref(rows[2].text), parse_file_ref(every_kind_of_body()[2]));
  EXPECT_TRUE(body_file_ref(rows[3].text).has_value());
  EXPECT_TRUE(parse_sticker_body(rows[5].text).has_value());
  EXPECT_TRUE(parse_reply_marker(rows[6].text).has_value());
  EXPECT_TRUE(parse_delete_marker(rows[8].text)->moderated);
  EXPECT_TRUE(is_key_change_note(rows[10].text));
  EXPECT_EQ(parse_voice_mode_note(rows[11].text), voice_mode_note(false));
}

TEST(HistoryDocument, WrittenFormIsCompactWithSortedKeys) {
  const std::string doc = raw_history_json(sample_conversations(), sample_files());
  EXPECT_TRUE(compact_outside_strings(doc));
  // Keys ascend at each level: "conversations" comes before "files" and "kind", and within a
  // conversation "created_at" comes before "id" and "messages". That is why the document can be
  // recognised by its first characters.
  EXPECT_TRUE(doc.starts_with(R"({"conversations":[{"created_at":{"1":)")) << doc.substr(0, 80);
  const auto files_at = doc.find(R"(],"files":[{"blob_id":"f0000000-0000-4000-8000-000000000001","copy":{"blob_id":"c0000000)");
  EXPECT_NE(files_at, std::string::npos);
  EXPECT_TRUE(doc.ends_with(R"(}],"kind":"ravik.history.raw.v1"})")) << doc.substr(doc.size() - 80);
  // Conversation keys, and "created_at" keys compared as text: "10" before "9".
  EXPECT_NE(doc.find(R"({"created_at":{"10":"2026-02-02T00:00:00Z","9":"2026-02-01T00:00:00Z"},)"
                     R"("id":"bbbbbbbb-0000-4000-8000-000000000002","messages":[[9,"22222222-0000-4000-8000-00000000000b","nine"],)"),
            std::string::npos);
  // The copy's FileRef keys in ascending order too.
  EXPECT_NE(doc.find(R"("copy":{"blob_id":"c0000000-0000-4000-8000-000000000002","key":")"), std::string::npos);
  // This file was made without a preview, and the object closes right after "size", so an absent
  // thumbnail is left out rather than written as null.
  EXPECT_NE(doc.find(R"(","kind":"ravik.file.v2","mime":"application/pdf","name":"doc.pdf","size":4096}})"),
            std::string::npos);
  // Empty lists are still written as empty arrays, which gives an export with no content one fixed
  // text.
  EXPECT_EQ(raw_history_json({}, {}), R"({"conversations":[],"files":[],"kind":"ravik.history.raw.v1"})");
}

TEST(HistoryDocument, KindAloneImportsNothing) {
  auto doc = read_history_document(R"({"kind":"ravik.history.raw.v1"})", kMe);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->conversations.empty());
  EXPECT_TRUE(doc->files.empty());
  auto web = read_history_document(R"({"kind":"ravik.history.v1"})", kMe);
  ASSERT_TRUE(web);
  EXPECT_TRUE(web->conversations.empty());
}

TEST(HistoryDocument, UnknownKindIsNamed) {
  // The expected messages are English, so the language is switched for this test and put back at
  // the end. The name is copied into a string of its own, so it stays valid after the switch.
  const std::string before(i18n::current_language());
  ASSERT_TRUE(i18n::set_language("en"));
  struct Case {
    std::string doc;
    std::string want;
  };
  // The kind is compared exactly: other letter case or a trailing space makes it unknown, and the
  // error repeats it as given. An empty kind is reported as unknown too, not as a missing field.
  const Case cases[] = {
      {R"({"kind":"ravik.history.v2","conversations":[]})", "unknown history export format: ravik.history.v2"},
      {R"({"kind":"RAVIK.HISTORY.RAW.V1"})", "unknown history export format: RAVIK.HISTORY.RAW.V1"},
      {R"({"kind":"ravik.history.raw.v1 "})", "unknown history export format: ravik.history.raw.v1 "},
      {R"({"kind":""})", "unknown history export format: "},
  };
  for (const auto& c : cases) {
    auto r = read_history_document(c.doc, kMe);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().text(), c.want);
  }
  i18n::set_language(before);
}

TEST(HistoryDocument, FaultsFailTheWholeDocumentWithTheReadersError) {
  // The id field without braces, so that each case can put other fields beside it or leave it out.
  const std::string conv = R"("id":"aaaaaaaa-0000-4000-8000-000000000001")";
  auto raw = [](const std::string& body) {
    return R"({"kind":"ravik.history.raw.v1","conversations":[)" + body + "]}";
  };
  struct Case {
    std::string doc;
    std::string fault;  // the start of the error text
  };
  // A message is a tuple of exactly three elements: two give a length error, while a fourth is
  // reported as trailing characters. Keys of "created_at" must be whole decimal numbers that fit
  // std::int64_t, so "+1" and the empty key are refused, and so is 99999999999999999999, which
  // exceeds the maximum 9223372036854775807. Unlike the fields of web entries, "messages" and
  // "created_at" may not be null.
  const Case cases[] = {
      {"not json", "syntax error while parsing value"},
      {"", "EOF while parsing a value"},
      {R"({"conversations":[]})", "missing field `kind`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"ravik.history.raw.v1","kind":"ravik.history.raw.v1"})", "duplicate field `kind`"},
      {R"([1,2])", "invalid type: sequence, expected struct HistoryKind"},
      {R"({"kind":"ravik.history.raw.v1"} x)", "trailing characters"},
      {raw("{" + conv + R"(,"messages":[[1,"22222222-0000-4000-8000-00000000000b"]]})"),
       "invalid length 2, expected a tuple of size 3"},
      {raw("{" + conv + R"(,"messages":[[1,"22222222-0000-4000-8000-00000000000b","t",4]]})"),
       "trailing characters"},
      {raw("{" + conv + R"(,"messages":[[1.5,"22222222-0000-4000-8000-00000000000b","t"]]})"),
       "invalid type: floating point"},
      {raw("{" + conv + R"(,"messages":[[1,"nobody","t"]]})"), "UUID parsing failed"},
      {raw("{" + conv + "}"), "missing field `messages`"},
      {raw(R"({"messages":[]})"), "missing field `id`"},
      {raw("{" + conv + R"(,"messages":null})"), "invalid type: null"},
      {raw("{" + conv + R"(,"messages":[],"created_at":{"x1":"t"}})"), "invalid value: string \"x1\""},
      {raw("{" + conv + R"(,"messages":[],"created_at":{"+1":"t"}})"), "invalid value: string \"+1\""},
      {raw("{" + conv + R"(,"messages":[],"created_at":{"":"t"}})"), "invalid value: string \"\""},
      {raw("{" + conv + R"(,"messages":[],"created_at":{"99999999999999999999":"t"}})"), "invalid value"},
      {raw("{" + conv + R"(,"messages":[],"created_at":{"1":5}})"), "invalid type: integer `5`"},
      {raw("{" + conv + R"(,"messages":[],"created_at":null})"), "invalid type: null"},
      {R"({"kind":"ravik.history.raw.v1","conversations":{}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = read_history_document(c.doc, kMe);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_TRUE(r.error().text().starts_with(c.fault)) << c.doc << "\n -> " << r.error().text();
    // The position is checked apart from the prefix, so the cases need not state line and column
    // numbers, yet an error without a position still fails.
    EXPECT_NE(r.error().text().find(" at line "), std::string::npos) << r.error().text();
  }
}

TEST(HistoryDocument, CreatedAtReading) {
  auto doc = read_history_document(
      R"({"kind":"ravik.history.raw.v1","conversations":[{"id":"AAAAAAAA00004000800000000000000 1",)"
      R"("messages":[]}]})",
      kMe);
  EXPECT_FALSE(doc);  // not a UUID
  auto ok = read_history_document(
      R"({"kind":"ravik.history.raw.v1","conversations":[{"id":"{AAAAAAAA-0000-4000-8000-000000000001}",)"
      R"("messages":[[5,"22222222-0000-4000-8000-00000000000b","a"],[6,"22222222-0000-4000-8000-00000000000b","b"]],)"
      R"("created_at":{"-3":"old","5":"t5","05":"t5 again","x":"ignored?"},"extra":true}]})",
      kMe);
  EXPECT_FALSE(ok);  // "x" is no message id
  // The same conversation without the "05" and "x" keys reads. An id in braces and upper case
  // equals kConvA, -3 is kept as a time although no message has that id, and unknown fields are
  // skipped both in the conversation and at the top level.
  auto good = read_history_document(
      R"({"kind":"ravik.history.raw.v1","conversations":[{"id":"{AAAAAAAA-0000-4000-8000-000000000001}",)"
      R"("messages":[[5,"22222222-0000-4000-8000-00000000000b","a"],[6,"22222222-0000-4000-8000-00000000000b","b"]],)"
      R"("created_at":{"-3":"old","5":"t5"},"extra":true}],"unknown":{"a":[1,2]}})",
      kMe);
  ASSERT_TRUE(good) << good.error().text();
  ASSERT_EQ(good->conversations.size(), 1u);
  const RawConv& c = good->conversations[0];
  EXPECT_EQ(c.id, kConvA);
  EXPECT_EQ(c.created_at, (std::map<std::int64_t, std::string>{{-3, "old"}, {5, "t5"}}));
  // Message 6 has no time: it is stored without one.
  EXPECT_FALSE(c.created_at.contains(6));
}

// The conversations matter more than the attachments, so a faulty file list yields an empty one
// while the messages are still read. The list counts as a whole: in the last case one good entry
// stands beside one with a bad blob id, and the result is 0 files, not 1.
TEST(HistoryDocument, BadFilesMeanNoFilesNotAFailure) {
  // Ends after a comma, so each case supplies the "files" field and the loop adds the closing
  // brace. The one message lets the loop see that the conversation survived.
  const std::string head = R"({"kind":"ravik.history.raw.v1","conversations":[{"id":"aaaaaaaa-0000-4000-8000-000000000001","messages":[[1,"22222222-0000-4000-8000-00000000000b","x"]]}],)";
  const std::string good_copy = nlohmann::json(file_ref_value(file(kCopy1, "a.txt", "text/plain", false))).dump();
  struct Case {
    std::string files;
    std::size_t want;
  };
  const Case cases[] = {
      {R"("files":[{"blob_id":"f0000000-0000-4000-8000-000000000001","copy":)" + good_copy + "}]", 1},
      {R"("files":[{"blob_id":"f0000000-0000-4000-8000-000000000001","copy":)" + good_copy + R"(,"x":0}])", 1},
      {R"("files":null)", 0},
      {R"("files":"none")", 0},
      {R"("files":[{"blob_id":"f0000000-0000-4000-8000-000000000001"}])", 0},
      {R"("files":[{"copy":)" + good_copy + "}]", 0},
      {R"("files":[{"blob_id":"f0000000-0000-4000-8000-000000000001","copy":{"kind":"ravik.file.v2"}}])", 0},
      {R"("files":[{"blob_id":"f0000000-0000-4000-8000-000000000001","copy":)" + good_copy +
           R"(},{"blob_id":"bad","copy":)" + good_copy + "}]",
       0},
  };
  for (const auto& c : cases) {
    const std::string doc = head + c.files + "}";
    auto r = read_history_document(doc, kMe);
    ASSERT_TRUE(r) << doc << "\n -> " << r.error().text();
    // Checked in each case, so that a reader which dropped everything on a bad list could not
    // pass.
    EXPECT_EQ(r->conversations.size(), 1u);
    EXPECT_EQ(r->files.size(), c.want) << c.files;
  }
  // Read alone, a bad list is the reader's error.
  EXPECT_FALSE(read_history_files(head + R"("files":null})"));
}

// Web entries name their fields instead of using tuples, and all but a few may be absent or null.
// Both the empty entry and the one with explicit nulls must equal a default WebEntry, so null and
// absent mean the same there. Comparing whole structures also shows that no other field was filled
// in by accident.
TEST(HistoryDocument, WebEntriesAndAttachmentsRead) {
  const std::string doc = R"({"kind":"ravik.history.v1","conversations":[{"id":"aaaaaaaa-0000-4000-8000-000000000001",
    "messages":[
      {"id":1,"mine":true,"createdAt":"t1","text":"hi","replyTo":null,"senderUserId":null},
      {"id":2,"senderUserId":"22222222-0000-4000-8000-00000000000b","text":"yo","replyTo":1,"deleted":false},
      {"id":3,"senderUserId":"22222222-0000-4000-8000-00000000000b",
       "image":{"blobId":"f0000000-0000-4000-8000-000000000001","key":"k","mime":null,"thumb":"dGg="},
       "file":{"blobId":null,"name":"n","size":12}},
      {},
      {"id":null,"text":null,"image":null,"file":null,"createdAt":null}
    ],
    "reactions":[[1,[["👍",["22222222-0000-4000-8000-00000000000b","11111111-0000-4000-8000-00000000000a"]]]]]}]})";
  auto web = read_web_export(doc);
  ASSERT_TRUE(web) << web.error().text();
  ASSERT_EQ(web->size(), 1u);
  const WebConv& c = (*web)[0];
  ASSERT_EQ(c.messages.size(), 5u);
  WebEntry first;
  first.id = 1;
  first.mine = true;
  first.created_at = "t1";
  first.text = "hi";
  EXPECT_EQ(c.messages[0], first);
  WebEntry second;
  second.id = 2;
  second.sender_user_id = kPeer;
  second.text = "yo";
  second.reply_to = 1;
  EXPECT_EQ(c.messages[1], second);
  // Only the fields with a value are set here: the null "mime" of the image must leave the member
  // at its default, as must the null "blobId" of the file below.
  WebFileRef image;
  image.blob_id = kBlob1;
  image.key = "k";
  image.thumb = "dGg=";
  EXPECT_EQ(c.messages[2].image, image);
  WebFileRef attached;
  attached.name = "n";
  attached.size = 12;
  EXPECT_EQ(c.messages[2].file, attached);
  EXPECT_EQ(c.messages[3], WebEntry{});
  EXPECT_EQ(c.messages[4], WebEntry{});
  ASSERT_EQ(c.reactions.size(), 1u);
  // A group is a message id followed by pairs of an emoji and its users, and the users keep the
  // order of the document.
  EXPECT_EQ(c.reactions[0], (WebReactionGroup{1, {{"👍", {kPeer, kMe}}}}));
}

// Null is not accepted everywhere. "mine", "deleted", "size" and "name" refuse it, although "id",
// "text" and "blobId" take it in the test above. A size must be a whole number of at least 0, and
// reaction tuples must have their exact length: [1] is too short, and the 2 after the emoji list
// makes one too long.
TEST(HistoryDocument, WebFaults) {
  auto web = [](const std::string& conv) {
    return R"({"kind":"ravik.history.v1","conversations":[{"id":"aaaaaaaa-0000-4000-8000-000000000001",)" + conv +
           "}]}";
  };
  const std::string bad[] = {
      web(R"("messages":[{"mine":null}])"),
      web(R"("messages":[{"deleted":null}])"),
      web(R"("messages":[{"id":1.5}])"),
      web(R"("messages":[{"senderUserId":"x"}])"),
      web(R"("messages":[{"file":{"size":-1}}])"),
      web(R"("messages":[{"file":{"size":1.5}}])"),
      web(R"("messages":[{"file":{"size":null}}])"),
      web(R"("messages":[{"file":{"name":null}}])"),
      web(R"("messages":[{"image":"pic"}])"),
      web(R"("messages":null)"),
      web(R"("reactions":[[1]])"),
      web(R"("reactions":[[1,[["x",[]]],2]])"),
      web(R"("reactions":[[1,[["x",["nobody"]]]]])"),
      web(R"("reactions":[[1,[["x"]]]])"),
      R"({"kind":"ravik.history.v1","conversations":[{"messages":[]}]})",
  };
  // Read through the general entry point, so this also shows that one bad web entry fails the
  // whole document instead of being skipped.
  for (const auto& doc : bad) EXPECT_FALSE(read_history_document(doc, kMe)) << doc;
}

}  // namespace history_document_test
}  // namespace ravik::wire
