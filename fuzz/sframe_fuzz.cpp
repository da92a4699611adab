// Any bytes as a received media frame of a call that has just moved from one epoch to the next:
// the first byte sets the time in tenths of a second after the change, the rest is the frame.
// A frame that opens belongs to one of the two epochs (the previous one only within its grace
// time), opens again to the same payload from the cached sender key, and fails with any one bit
// changed. The rest of the input, sealed as a payload, opens to itself.
#include <cstddef>
#include <cstdint>

#include "crypto/sframe.h"
#include "fuzz_input.h"
#include "fuzz_keys.h"

namespace {

namespace c = ravik::crypto;
using ravik::fuzz::check;
using ravik::fuzz::same;

constexpr std::uint64_t kChange = 1'000'000;  // the caller's milliseconds at the epoch change

c::SframeContext call_context() {
  auto context = c::new_sframe_context(ravik::fuzz::kMediaEpoch - 1, ravik::fuzz::kPreviousMediaKey);
  c::set_epoch_key(context, ravik::fuzz::kMediaEpoch, ravik::fuzz::kMediaKey, kChange);
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t now = kChange + std::uint64_t{data[0]} * 100;
  const ravik::ByteView frame(data + 1, size - 1);
  auto context = call_context();

  const auto tag = c::sframe_sender_tag(frame);
  if (auto payload = c::sframe::open(context, frame, now)) {
    check(payload->size() + c::kSframeHeaderSize + c::kSframeTagSize == frame.size());
    check(tag && *tag == frame[16]);
    const std::uint64_t epoch = ravik::get_be(frame.data() + 1, 8);
    check(epoch == ravik::fuzz::kMediaEpoch ||
          (epoch == ravik::fuzz::kMediaEpoch - 1 && now < kChange + c::kSframePreviousEpochGraceMs));
    auto again = c::sframe::open(context, frame, now);
    check(again && same(*again, *payload));
    ravik::Bytes changed(frame.begin(), frame.end());
    changed[data[0] % changed.size()] ^= static_cast<std::uint8_t>(1u << (data[0] % 8));
    check(!c::sframe::open(context, changed, now));
  }

  auto sender = c::new_sframe_sender_tagged(data[0]);
  auto sealed = c::sframe::seal(sender, ravik::fuzz::kMediaEpoch, ravik::fuzz::kMediaKey, frame);
  check(sealed.has_value() && c::sframe_sender_tag(*sealed) == data[0]);
  auto opened = c::sframe::open(context, *sealed, now);
  check(opened && same(*opened, frame));
  return 0;
}
