// The stored message list and its snapshots: a snapshot costs no copy and never changes, and a
// change copies the list only while a snapshot of it lives.
#include "gui/state/message_store.h"

#include <gtest/gtest.h>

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

}  // namespace message_store_test
}  // namespace ravik::gui
