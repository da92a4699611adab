#include "base/wide_variant.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ravik {
namespace wide_variant_test {

struct Text {
  std::string value;
};
struct Count {
  int value = 0;
};
// Move-only, as a command holding a shared handle or a buffer may be.
struct Owned {
  std::unique_ptr<int> value;
};

using SampleAlternatives = Alternatives<Text, Count, std::vector<int>>;
using Sample = WideVariant<SampleAlternatives>;

}  // namespace wide_variant_test
}  // namespace ravik

template class ravik::WideVariant<ravik::wide_variant_test::SampleAlternatives>;

namespace ravik {
namespace wide_variant_test {

// Only its own alternatives convert: a string is not a Text, an int is not a Count.
static_assert(std::is_constructible_v<Sample, Text>);
static_assert(std::is_constructible_v<Sample, const Count&>);
static_assert(!std::is_constructible_v<Sample, std::string>);
static_assert(!std::is_constructible_v<Sample, int>);
static_assert(!std::is_constructible_v<Sample, Owned>);

TEST(WideVariant, KeepsTheAlternativeItWasMadeFrom) {
  Sample text = Text{"hello"};
  Sample count = Count{7};
  Sample list = std::vector<int>{1, 2, 3};
  EXPECT_EQ(text.index(), 0U);
  EXPECT_EQ(count.index(), 1U);
  EXPECT_EQ(list.index(), 2U);
  ASSERT_NE(std::get_if<Text>(&text), nullptr);
  EXPECT_EQ(std::get_if<Text>(&text)->value, "hello");
  EXPECT_TRUE(std::holds_alternative<Count>(count));
  EXPECT_EQ(std::get<std::vector<int>>(list).size(), 3U);
  const auto described = std::visit([](const auto& v) { return sizeof(v) > 0; }, count);
  EXPECT_TRUE(described);
}

TEST(WideVariant, CopiesAndMovesThroughTheOneInstance) {
  Sample original = Text{"a long enough text to live on the heap, not in the string itself"};
  Sample copy = original;
  EXPECT_EQ(std::get<Text>(copy).value, std::get<Text>(original).value);

  Sample moved = std::move(original);
  EXPECT_EQ(std::get<Text>(moved).value, std::get<Text>(copy).value);

  // A container grows by moving, which it does only when the move cannot throw.
  static_assert(std::is_nothrow_move_constructible_v<Sample>);
  std::vector<Sample> queue;
  for (int i = 0; i < 100; ++i) queue.emplace_back(Count{i});
  EXPECT_EQ(std::get<Count>(queue[99]).value, 99);
}

}  // namespace wide_variant_test
}  // namespace ravik
