// The stored message list and its snapshots: a snapshot costs no copy and never changes, and a
// change copies the list only while a snapshot of it lives.
#include "gui/state/message_store.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ravik::gui {
namespace message_store_test {

TEST(MessageStore, ASnapshotStaysAsItWasWhileTheStoreChanges) {
  MessageStore store{{1, "one"}, {2, "two"}};
  auto before = store.snapshot();
  EXPECT_EQ(before.get(), store.snapshot().get());  // taking a snapshot copies nothing

  store.edit()[0].text = "uno";
  store.edit().push_back({3, "three"});
  EXPECT_EQ(store.size(), 3U);
  EXPECT_EQ(store[0].text, "uno");
  ASSERT_EQ(before->size(), 2U);
  EXPECT_EQ((*before)[0].text, "one");
}

TEST(MessageStore, WithoutASnapshotChangesAreMadeInPlace) {
  MessageStore store{{1, "one"}};
  const auto* items = &store.edit();
  store.edit().push_back({2, "two"});
  EXPECT_EQ(&store.edit(), items);
  {
    auto held = store.snapshot();
    EXPECT_NE(&store.edit(), items);  // copied once while held
  }
  const auto* copied = &store.edit();
  store.edit().push_back({3, "three"});
  EXPECT_EQ(&store.edit(), copied);
  EXPECT_EQ(store.back().id, 3);
}

TEST(MessageStore, CopiesOfTheStoreShareUntilOneChanges) {
  MessageStore a{{1, "one"}};
  MessageStore b = a;
  b.edit()[0].text = "changed";
  EXPECT_EQ(a[0].text, "one");
  EXPECT_EQ(b[0].text, "changed");
}

// Messages come in by id: new ones after or between those held, one with a held id in its place.
TEST(MessageStore, MergeKeepsIdOrderAndOneRowPerId) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> held;
    std::vector<backend::ChatMessage> add;
    std::vector<std::pair<std::int64_t, std::string>> after;
    std::size_t unchanged;  // leading rows the merge left as they were
  };
  const std::vector<Case> cases = {
      {"after the newest", {1, 2}, {{3, "n3"}, {4, "n4"}}, {{1, "1"}, {2, "2"}, {3, "n3"}, {4, "n4"}}, 2},
      {"out of order after the newest", {1, 2}, {{4, "n4"}, {3, "n3"}}, {{1, "1"}, {2, "2"}, {3, "n3"}, {4, "n4"}}, 2},
      {"between held ones", {1, 5, 9}, {{7, "n7"}, {3, "n3"}}, {{1, "1"}, {3, "n3"}, {5, "5"}, {7, "n7"}, {9, "9"}}, 1},
      {"a held id takes its place", {1, 2, 3}, {{2, "again"}}, {{1, "1"}, {2, "again"}, {3, "3"}}, 1},
      {"into an empty list", {}, {{8, "n8"}}, {{8, "n8"}}, 0},
      {"nothing", {1}, {}, {{1, "1"}}, 1},
  };
  for (const auto& c : cases) {
    MessageStore store;
    for (std::int64_t id : c.held) store.edit().push_back({id, std::to_string(id)});
    const std::uint64_t before = store.stamp();
    store.merge(c.add);
    std::vector<std::pair<std::int64_t, std::string>> got;
    for (const auto& m : store) got.emplace_back(m.id, m.text);
    EXPECT_EQ(got, c.after) << c.what;
    EXPECT_EQ(store.unchanged_since(before), c.unchanged) << c.what;
  }
}

// What was worked out from the list at a stamp can be kept for the rows before the first change
// since; a stamp the store does not know keeps nothing.
TEST(MessageStore, TheRowsUnchangedSinceAStampAreThoseBeforeTheFirstChangeSince) {
  MessageStore store{{1, "one"}, {2, "two"}, {3, "three"}, {4, "four"}};
  const std::uint64_t at_start = store.stamp();
  EXPECT_EQ(store.unchanged_since(at_start), 4U);
  store.edit_from(3)[3].text = "FOUR";
  const std::uint64_t after_one = store.stamp();
  EXPECT_EQ(store.unchanged_since(at_start), 3U);
  store.edit_from(1)[1].text = "TWO";
  EXPECT_EQ(store.unchanged_since(at_start), 1U);
  EXPECT_EQ(store.unchanged_since(after_one), 1U);
  store.merge({{5, "five"}});
  EXPECT_EQ(store.unchanged_since(after_one), 1U);
  EXPECT_EQ(store.unchanged_since(store.stamp()), 5U);
  store.edit();
  EXPECT_EQ(store.unchanged_since(after_one), 0U) << "any row may have changed";
  MessageStore other{{1, "one"}};
  EXPECT_EQ(store.unchanged_since(other.stamp()), 0U);
  // Past the changes it keeps, an old stamp is not known any more.
  const std::uint64_t old = store.stamp();
  for (int i = 0; i < 40; ++i) store.edit_from(4);
  EXPECT_EQ(store.unchanged_since(old), 0U);
}

}  // namespace message_store_test
}  // namespace ravik::gui
