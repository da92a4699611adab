/*
 * Checks that joining user and node lowers the node's letters and leaves the user's as given.
 */
#include "core/wire/user_address.h"

#include <gtest/gtest.h>

namespace ravik::wire {
namespace user_address_test {

TEST(UserAddress, NodeHostInLowerCase) {
  EXPECT_EQ(user_at_node("anna", "Chat.Example.ORG"), "anna@chat.example.org");
  EXPECT_EQ(user_at_node("Anna", "node"), "Anna@node");
}

}  // namespace user_address_test
}  // namespace ravik::wire
