/*
 * Pins how links, bare ids and user addresses are read into a node and a target, and how targets
 * are written back as paths and URLs. Tables fix the accepted spellings and their single normal
 * form, and a round trip checks that reading undoes writing. The looser helpers for host, scheme
 * and node URL are tested apart, since they accept or refuse different text than the full parser.
 * All ids come from one constant, so expected values can be built from it.
 */
#include "common/app_link.h"

#include <gtest/gtest.h>

#include <string>

namespace ravik::common {
namespace app_link_test {

namespace lt = link_target;

constexpr std::string_view kId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// The result is dereferenced unchecked, so kId must stay a valid UUID.
Uuid id() { return *parse_uuid(kId); }
std::string s(std::string_view v) { return std::string(v); }

TEST(Uuid, ReadsFourFormsWritesOne) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Upper case and 32 bare digits are accepted, but braces and the urn prefix only around the
  // hyphenated form. Hyphens must stand in their places: moving one by a single digit fails
  // although the length is right.
  const Case cases[] = {
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", true},
      {"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", true},
      {"urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", false},
      {"0f1e2d3c4-b5a-6978-8796-a5b4c3d2e1f0", false},
      {"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", false},
      {"{0f1e2d3c4b5a69788796a5b4c3d2e1f0}", false},
      {"urn:uuid:0f1e2d3c4b5a69788796a5b4c3d2e1f0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto u = parse_uuid(c.text);
    EXPECT_EQ(u.has_value(), c.ok) << c.text;
    if (u) {
      // Whatever form was read, the output is lower case with hyphens.
      EXPECT_EQ(u->to_string(), kId) << c.text;
    }
  }
}

// A URL needs one of the schemes ravik, http or https in any case, a node, and a path of one kind
// and one value, with a final slash allowed. The node is lower-cased and keeps its port. The kind
// is case-sensitive, so /U/ is refused where /u/ is read.
TEST(AppLink, Parses) {
  const std::string uuid(kId);
  struct Case {
    std::string text;
    std::optional<AppLink> want;
  };
  // User names are percent-decoded, trimmed and lower-cased, so %20Bob%20 becomes bob and %20 an
  // empty name. A fragment is lower-cased but not decoded: A%42 becomes a%42, and an empty one
  // counts as absent. Invites keep their case; a broken escape such as %zz stays as written, an
  // escaped slash is refused, and %ff, which is not valid UTF-8, turns into the replacement
  // character.
  const Case cases[] = {
      {"RAVIK://Node1/u/Bob#AbCd", AppLink{s("node1"), lt::User{"bob", s("abcd")}}},
      {"https://node1/u/bob?x=1#fp", AppLink{s("node1"), lt::User{"bob", s("fp")}}},
      {"https://node1/u/bob#", AppLink{s("node1"), lt::User{"bob", std::nullopt}}},
      {"https://node1/u/%20Bob%20", AppLink{s("node1"), lt::User{"bob", std::nullopt}}},
      {"https://node1/u/bob#A%42", AppLink{s("node1"), lt::User{"bob", s("a%42")}}},
      {"https://node1/u/bob#ÄB", AppLink{s("node1"), lt::User{"bob", s("äb")}}},
      {"https://node1/u/bob#a#b", AppLink{s("node1"), lt::User{"bob", s("a#b")}}},
      {"https://node1/u/%20", AppLink{s("node1"), lt::User{"", std::nullopt}}},
      {"  http://node1/u/bob/  \n", AppLink{s("node1"), lt::User{"bob", std::nullopt}}},
      {"https://node1/c/" + uuid + "/", AppLink{s("node1"), lt::Conversation{id()}}},
      {"https://node1/c/" + uuid + "#ignored", AppLink{s("node1"), lt::Conversation{id()}}},
      {"https://node1/c/{" + uuid + "}", AppLink{s("node1"), lt::Conversation{id()}}},
      {"https://node1/c/not-a-uuid", std::nullopt},
      {"https://node1/join/" + uuid, AppLink{s("node1"), lt::Server{id()}}},
      {"https://node1/join/not-a-uuid", std::nullopt},
      {"https://node1/invite/AbC%2Fd", std::nullopt},
      {"https://node1/invite/Ab%zz", AppLink{s("node1"), lt::Invite{"Ab%zz"}}},
      {"https://node1/invite/Ab%4", AppLink{s("node1"), lt::Invite{"Ab%4"}}},
      {"https://node1/invite/%41%62%c3%a9", AppLink{s("node1"), lt::Invite{"Abé"}}},
      {"https://node1/invite/%ff", AppLink{s("node1"), lt::Invite{"\xef\xbf\xbd"}}},
      {"https://Node1:8443/invite/XY", AppLink{s("node1:8443"), lt::Invite{"XY"}}},
      {"https://node1/invite/", std::nullopt},
      {"https://node1/invite/%", AppLink{s("node1"), lt::Invite{"%"}}},
      {"https://node1/", std::nullopt},
      {"https://node1", std::nullopt},
      {"https:///c/" + uuid, std::nullopt},
      {"https://node1/c/a/b", std::nullopt},
      {"https://node1/x/abc", std::nullopt},
      {"https://node1/U/abc", std::nullopt},
      {"ftp://node1/u/bob", std::nullopt},
      {uuid, AppLink{std::nullopt, lt::Id{id()}}},
      {"  " + uuid + " ", AppLink{std::nullopt, lt::Id{id()}}},
      {"@@Alice", AppLink{std::nullopt, lt::User{"alice", std::nullopt}}},
      {"alice@Node1", AppLink{s("node1"), lt::User{"alice", std::nullopt}}},
      {"@a@b@Node1", AppLink{s("node1"), lt::User{"a@b", std::nullopt}}},
      {"bob@", std::nullopt},
      {"@", std::nullopt},
      {"@@", std::nullopt},
      {"bob smith", std::nullopt},
      {"bob\u00a0smith", std::nullopt},
      {"a/b", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  // Text without a scheme is an id without a node if it reads as a UUID, else a user: leading @
  // signs go, and the last remaining @ splits off the node. Inner whitespace, the no-break space
  // included, and slashes are refused.
  for (const auto& c : cases) EXPECT_EQ(parse_app_link(c.text), c.want) << c.text;
}

TEST(AppLink, BuildsPathsAndUrls) {
  struct Case {
    LinkTarget target;
    std::string_view path;
  };
  // Values are written as they are, without percent-encoding, so the invite keeps its space and
  // slash. A bare id takes the path of a conversation.
  const Case cases[] = {
      {lt::Server{id()}, "/join/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
      {lt::Conversation{id()}, "/c/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
      {lt::Invite{"a b/c"}, "/invite/a b/c"},
      {lt::User{"bob", std::nullopt}, "/u/bob"},
      {lt::User{"bob", s("0a1b")}, "/u/bob#0a1b"},
      {lt::Id{id()}, "/c/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
  };
  for (const auto& c : cases) EXPECT_EQ(link_path(c.target), c.path);
  // Both trailing slashes of the base are dropped, so the path does not start with a double one.
  EXPECT_EQ(link_url("https://node1//", lt::User{"bob", s("0a1b")}), "https://node1/u/bob#0a1b");
  EXPECT_EQ(link_url("https://node1", lt::Invite{"XY"}), "https://node1/invite/XY");

  // A built link reads back as the same target on the same node (a bare id as a conversation).
  const LinkTarget round_trip[] = {
      lt::Server{id()}, lt::Conversation{id()}, lt::Invite{"AbC-12"}, lt::User{"bob", std::nullopt},
      lt::User{"bob", s("0a1b2c3d4e5f6071")},
  };
  for (const auto& t : round_trip) {
    const auto back = parse_app_link(link_url("https://Node1/", t));
    // Stops the test before the empty optional would be dereferenced below.
    ASSERT_TRUE(back.has_value()) << link_path(t);
    EXPECT_EQ(back->target, t) << link_path(t);
    EXPECT_EQ(back->node, "node1");
  }
  EXPECT_EQ(parse_app_link(link_url("https://node1", lt::Id{id()}))->target, LinkTarget(lt::Conversation{id()}));
}

TEST(AppLink, NodeUrlHostAndScheme) {
  const std::string uuid(kId);
  struct NodeCase {
    std::string text;
    std::optional<std::string> want;
  };
  // The ravik scheme becomes https, while http stays http. A user address gives nullopt although
  // it names a node, because it has no scheme, and so does a URL that is no complete link.
  const NodeCase nodes[] = {
      {"http://Node1/c/" + uuid, s("http://node1")},
      {"HTTP://Node1/c/" + uuid, s("http://node1")},
      {"https://Node1:8443/u/bob", s("https://node1:8443")},
      {"ravik://node1/u/bob", s("https://node1")},
      {" ravik://node1/invite/x ", s("https://node1")},
      {"alice@node1", std::nullopt},
      {uuid, std::nullopt},
      {"https://node1/", std::nullopt},
  };
  for (const auto& c : nodes) EXPECT_EQ(link_node_url(c.text), c.want) << c.text;

  struct HostCase {
    std::string_view text, want;
  };
  // The host is taken without checking the rest: x is no UUID, yet its node is still returned. A
  // node without a scheme works too, and empty text gives empty text.
  const HostCase hosts[] = {
      {"https://Node1:8443/c/x", "node1:8443"}, {"  RAVIK://NODE/u/a ", "node"},
      {"Node.Example", "node.example"},         {"node/path", "node"},
      {"", ""},
  };
  for (const auto& c : hosts) EXPECT_EQ(link_host(c.text), c.want) << c.text;

  EXPECT_EQ(strip_link_scheme("HtTpS://x"), "x");
  // An empty remainder is still a match, unlike the nullopt for a missing or incomplete scheme.
  EXPECT_EQ(strip_link_scheme("ravik://"), "");
  EXPECT_EQ(strip_link_scheme("ravik:/x"), std::nullopt);
  EXPECT_EQ(strip_link_scheme("ftp://x"), std::nullopt);
}

TEST(AppLink, KeyFingerprint) {
  Bytes key(32, 0x77);
  // Eight known bytes over a filler of 0x77 show that the fingerprint is the first 8 of the 32 key
  // bytes, as 16 hex digits; a 77 in the result would mean it read too far.
  const std::uint8_t head[] = {0x00, 0x01, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50};
  std::copy(std::begin(head), std::end(head), key.begin());
  EXPECT_EQ(key_fingerprint(key), "0001ff1020304050");
  // A key shorter than eight bytes gives just what it has, two digits a byte with the leading zero
  // kept.
  EXPECT_EQ(key_fingerprint(Bytes{0xab, 0x0c}), "ab0c");
  EXPECT_EQ(key_fingerprint(Bytes{}), "");
}

}  // namespace app_link_test
}  // namespace ravik::common
