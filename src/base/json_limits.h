#pragma once
// Limits that every JSON reader of the program applies alike, so that one body never reads as
// one thing to one layer and as another to the next.
#include <cstddef>
#include <string_view>

namespace ravik {

// Objects and arrays may be nested this many levels deep, less one: the container that would
// open this level is refused (a depth of 127 reads, 128 does not).
inline constexpr std::size_t kJsonMaxDepth = 128;

// A parsed value costs far more than its text: `{}` is two bytes of body and over a hundred of
// memory. A reader charges what each value will hold as the parser meets it, and gives up once
// the charge passes this many bytes per byte of body read so far (plus a fixed allowance), so a
// body of any shape costs at most a few times its size before it is refused. Records of real
// replies cost well under half of this; a list of empty objects four times more.
inline constexpr std::size_t kJsonCostPerByte = 16;
inline constexpr std::size_t kJsonCostAllowance = std::size_t{4} << 20;

// What readers charge, roughly what a parsed document holds: a value in its parent, the storage
// of a container, an object's member, and the text of a string or key beyond its inline part.
inline constexpr std::size_t kJsonValueCost = 32;
inline constexpr std::size_t kJsonContainerCost = 96;
inline constexpr std::size_t kJsonMemberCost = 112;
inline constexpr std::size_t kJsonInlineText = 15;

inline constexpr std::size_t json_text_cost(std::size_t length) {
  return length > kJsonInlineText ? length + 1 : 0;
}

class JsonBudget {
 public:
  // False once the charges so far pass the allowance for `read` bytes of body.
  bool charge(std::size_t cost, std::size_t read) {
    spent_ += cost;
    return spent_ <= kJsonCostAllowance + kJsonCostPerByte * read;
  }
  std::size_t spent() const { return spent_; }

 private:
  std::size_t spent_ = 0;
};

// The fault text of a body refused by its budget.
inline constexpr std::string_view kJsonOverBudget = "the body holds too many values for its size";

}  // namespace ravik
