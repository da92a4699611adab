// The work that outlives a text command: link previews built from a page on a loopback server,
// and forwards, whose attachment goes again as a new blob under a new key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/session/file_transfer.h"
#include "core/wire/file_ref.h"
#include "core/wire/forward.h"
#include "i18n/i18n.h"
#include "message_support.h"
#include "support/scoped_env.h"
#include "testnode/loopback_server.h"

namespace ravik::backend::testing {
namespace message_tasks_test {

// Sets the variable for the scope, restoring what was there.
using ravik::testing::ScopedEnv;

// Builds an HTML reply with the given title and the fixed description "About it", so a preview
// made from it can be checked field by field. The title goes into the markup as it stands, so
// callers pass plain text.
testnode::Reply article(std::string title) {
  return testnode::Reply{.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                         .body = "<html><head><title>" + title +
                                 R"(</title><meta property="og:description" content="About it"></head></html>)"};
}

// Counts the recorded requests whose path equals the given one exactly. A path that was never
// asked for gives 0, which is how a test shows that a page was left alone.
std::size_t hits(const testnode::LoopbackServer& server, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r.path == path ? 1 : 0;
  return n;
}

TEST(BackendLinkPreview, ThePreviewOfALoopbackPageReachesBothSidesOnlyWhenPreviewsAreOn) {
  // Declared first, so it is destroyed last: the variable keeps its value until both backends are
  // gone.
  ScopedEnv allow("RAVIK_PREVIEW_ALLOW_LOCAL", "1");
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  testnode::LoopbackServer page(0);
  // Both pages are served, so an unfetched "/off" cannot be put down to a page that is missing.
  page.on("GET", "/on", [](const testnode::Request&) { return article("Switched on"); });
  page.on("GET", "/off", [](const testnode::Request&) { return article("Switched off"); });
  Backend alice;
  Backend bob;
  const Uuid alice_id = sign_up(alice, node, dir.path() / "a", "alice").user_id;
  sign_up(bob, node, dir.path() / "b", "bob");
  const Uuid conversation = start_between(alice, bob, "bob");

  // Both texts carry a working link; what differs is the last field, false here and true in the
  // next command.
  alice.send(command::SendText{std::nullopt, "not this " + page.url("/off"), conversation, false});
  // The full stop after the link belongs to the sentence. The preview's url is compared with
  // page.url("/on") below, so a link taken together with the stop would fail.
  alice.send(command::SendText{std::nullopt, "look " + page.url("/on") + ".", conversation, true});
  // Each of the two texts may come back as its own NewMessages. The loop passes over the one about
  // "/off" and returns the id of the one that should get a preview.
  const std::int64_t text_id = [&] {
    for (;;) {
      auto m = alice.next_of<event::NewMessages>();
      if (m.messages.at(0).text.find("/on") != std::string::npos) return m.messages.at(0).id;
    }
  }();
  // The preview has to name the text it belongs to, not the message that carried it.
  auto own = alice.next_of<event::LinkPreview>();
  EXPECT_EQ(own.message_id, text_id);
  EXPECT_EQ(own.author_id, alice_id);
  EXPECT_EQ(own.preview.title, "Switched on");
  EXPECT_EQ(own.preview.description, "About it");
  EXPECT_EQ(own.preview.url, page.url("/on"));

  auto seen = bob.next_of<event::LinkPreview>();
  EXPECT_EQ(seen.conversation_id, conversation);
  EXPECT_EQ(seen.message_id, text_id);
  EXPECT_EQ(seen.author_id, alice_id);
  // Title, description and url are compared as a whole with what alice got.
  EXPECT_EQ(seen.preview, own.preview);
  // The preview message itself is not shown as a message.
  for (const auto& e : events_until_settled(bob)) {
    if (const auto* m = std::get_if<event::NewMessages>(&e)) {
      for (const auto& item : m->messages) EXPECT_EQ(item.text.find("ravik.preview.v1"), std::string::npos);
    }
  }
  // One request serves two previews: the page is fetched once, and the other side learns its
  // content from the message instead of asking the page again.
  EXPECT_EQ(hits(page, "/on"), 1u);
  EXPECT_EQ(hits(page, "/off"), 0u);
}

TEST(BackendLinkPreview, LocalPagesStayUnfetchedUnlessTheSwitchIsExactlyOne) {
  // A value that merely looks affirmative must not count; the test above uses "1".
  ScopedEnv allow("RAVIK_PREVIEW_ALLOW_LOCAL", "true");
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  testnode::LoopbackServer page(0);
  page.on("GET", "/p", [](const testnode::Request&) { return article("Local"); });
  Backend alice;
  Backend bob;
  sign_up(alice, node, dir.path() / "a", "alice");
  sign_up(bob, node, dir.path() / "b", "bob");
  const Uuid conversation = start_between(alice, bob, "bob");
  // The command itself asks for a preview, so the environment variable is what must hold the fetch
  // back.
  alice.send(command::SendText{std::nullopt, page.url("/p"), conversation, true});
  alice.next_of<event::MessageAuthor>();
  // The text reaches the other side alone.
  bob.next_of<event::NewMessages>();
  for (const auto& e : events_until_settled(alice)) EXPECT_FALSE(std::holds_alternative<event::LinkPreview>(e));
  // Connections are counted rather than requests, so even one that was opened and then dropped
  // would fail the test.
  EXPECT_EQ(page.connections_accepted(), 0u);
}

// Reads in binary mode so the bytes compare unchanged. A file that cannot be opened gives an empty
// string, which then differs from the expected content.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(BackendForward, AForwardedAttachmentIsANewBlobUnderANewKeyThatTheTargetOpens) {
  // The neutral word for the author is compared in English further down.
  EnglishTexts english;
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  // Declared before the sessions that are given it, so it is destroyed after them.
  Executor exec{1, 2};
  Backend alice;
  const Uuid alice_id = sign_up(alice, node, dir.path() / "a", "alice").user_id;
  auto carol = plain_session(exec, node.address(), "carol", dir.path() / "c");
  auto dave = plain_session(exec, node.address(), "dave", dir.path() / "d");
  // MLS adds a member by means of a key package, so dave needs one published before alice can
  // start a conversation with him.
  for (auto& s : {carol, dave}) must(session::upload_key_packages(s));

  // Carol sends alice a file; alice's backend downloads it on its own.
  const Uuid source = must(session::start_direct_conversation(carol, "alice", true));
  alice.send(command::AcceptPendingInvites{});
  alice.next_of<event::Conversations>();
  const fs::path original = dir.path() / "report.txt";
  // 3 * 1024 * 1024 + 17 is 3145745 bytes, not a whole number of mebibytes, so a lost or padded
  // tail would show in the size and in the bytes.
  const std::string content(3 * 1024 * 1024 + 17, 'r');
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // send_file reads it.
  std::ofstream(original, std::ios::binary) << content;
  auto sent = must(session::send_file(carol, original, "report.txt", "text/plain", std::nullopt, source,
                                      crypto::random_uuid_v4()));
  auto arrived = alice.next_of<event::NewMessages>();
  ASSERT_EQ(arrived.conversation_id, source);
  const std::string body = arrived.messages.at(0).text;
  ASSERT_EQ(wire::parse_file_ref(body), sent.file);
  const fs::path alice_files = dir.path() / "a" / "files";
  // The forward needs the local copy, which is stored under the blob's id, so the test waits for
  // that file first.
  ASSERT_TRUE(eventually([&] { return fs::exists(alice_files / sent.file.blob_id.to_string()); }, 60s));

  // Alice forwards it to a conversation with dave.
  alice.send(command::StartConversation{"dave", true});
  Uuid target;
  for (const auto& c : alice.next_of<event::Conversations>().conversations) {
    if (c.peer_name == "dave") target = c.conversation_id;
  }
  // Dave joins from the welcome; without the group's state he could not decrypt the forward.
  must(session::accept_pending_welcomes(dave));
  alice.send(command::ForwardMessage{body, "", target, source, carol->user_id});
  auto echo = alice.next_of<event::NewMessages>();
  EXPECT_EQ(echo.conversation_id, target);
  const std::string shown = echo.messages.at(0).text;
  ASSERT_TRUE(shown.starts_with(kOwnMessagePrefix));
  auto author = alice.next_of<event::MessageAuthor>();
  EXPECT_EQ(author.author_id, alice_id);
  EXPECT_EQ(author.message_id, echo.messages[0].id);

  // Dave reads it: a forward that names carol's display name or the neutral word, carrying a
  // new reference to the same bytes.
  std::vector<session::FetchedMessage> got;
  // Polls because the message may not be there at the first fetch. The results gather outside the
  // lambda, so they outlast the attempt that found them.
  ASSERT_TRUE(eventually(
      [&] {
        // The coroutine reads its captures from this closure, so the closure is a named local that
        // is still alive while must() runs it to the end.
        auto fetching = [&]() -> AsyncResult<std::vector<session::FetchedMessage>> {
          auto guard = co_await dave->mls_lock.lock();
          auto f = session::fetch_new_messages(dave, target);
          co_return co_await std::move(f);
        };
        for (auto& m : must(fetching())) got.push_back(std::move(m));
        return !got.empty();
      },
      30s));
  auto forward = wire::parse_forwarded(got.back().text);
  ASSERT_TRUE(forward.has_value());
  // Apart from the prefix on alice's echo, both sides hold the same text.
  EXPECT_EQ(got.back().text, std::string(without_own_prefix(shown)));
  EXPECT_EQ(forward->from, "the other person");
  auto fresh = wire::parse_file_ref(forward->inner);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->blob_id, sent.file.blob_id);
  EXPECT_NE(fresh->key, sent.file.key);
  EXPECT_EQ(fresh->name, "report.txt");
  EXPECT_EQ(fresh->size, content.size());
  EXPECT_EQ(read_file(must(session::fetch_file(dave, *fresh))), content);
  // The sender keeps a copy under the new id beside the first one, which nothing touched.
  EXPECT_EQ(read_file(alice_files / fresh->blob_id.to_string()), content);
  EXPECT_EQ(read_file(alice_files / sent.file.blob_id.to_string()), content);
  EXPECT_EQ(requests_to(node, "DELETE", "/v1/blobs/" + sent.file.blob_id.to_string()), 0u);
}

TEST(BackendForward, AnAttachmentNotYetDownloadedIsNotForwarded) {
  EnglishTexts english;
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend alice;
  sign_up(alice, node, dir.path() / "a", "alice");
  // A reference made up on the spot: no such file was ever sent to alice, so she has no copy to
  // forward.
  const std::string body = wire::file_ref_json(wire::new_file_ref(crypto::random_uuid_v4(), Bytes(32, 7), "x.bin",
                                                                  "application/octet-stream", 5));
  // Counted after the sign-up, so only uploads made by the forward could change it.
  const std::size_t blobs_before = requests_to(node, "POST", "/v1/blobs");
  // The own notes are made on demand and listed before the forward runs.
  alice.send(command::ForwardMessage{body, "bob", Uuid{}, crypto::random_uuid_v4(), std::nullopt});
  // The forward named no target id. It leads to alice's notes, a conversation whose peer is alice
  // herself.
  auto notes = alice.next_of<event::Conversations>();
  ASSERT_EQ(notes.conversations.size(), 1u);
  EXPECT_EQ(notes.conversations[0].peer_name, "alice");
  auto failed = alice.next_of<event::ErrorText>();
  EXPECT_NE(failed.text.find("isn't downloaded yet"), std::string::npos) << failed.text;
  EXPECT_EQ(requests_to(node, "POST", "/v1/blobs"), blobs_before);
  // The node is asked directly, so a message sent without an echo would be found too.
  EXPECT_TRUE(node.messages_of(notes.conversations[0].conversation_id.to_string()).empty());
}

}  // namespace message_tasks_test
}  // namespace ravik::backend::testing
