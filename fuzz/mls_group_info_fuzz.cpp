// Any bytes as a group's published GroupInfo, read for its epoch and joined by external commit.
// A join starts the epoch after the GroupInfo's, in the same group, and its commit is one
// external commit that re-encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "crypto/mls/messages.h"
#include "crypto/mls_groups.h"
#include "fuzz_input.h"
#include "fuzz_mls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace m = ravik::mls;
  using ravik::fuzz::check;
  const ravik::ByteView input(data, size);
  const auto epoch = m::group_info_epoch(input);
  // A fresh device each time: a join must not depend on an earlier input's.
  const m::MlsContext context = ravik::fuzz::new_device("newcomer@node.example");
  auto joined = m::external_join(context, input);
  if (!joined) return 0;

  check(epoch.has_value() && joined->group.epoch() == *epoch + 1);
  const auto info = m::decode<m::MlsMessage>(input);
  check(info && joined->group.group_id() == std::get<m::GroupInfo>(info->message).group_context.group_id);
  check(m::load_group(*context.provider, joined->group.group_id()).has_value());
  const auto commit = m::decode<m::MlsMessage>(joined->commit);
  check(commit.has_value());
  const auto* pub = std::get_if<m::PublicMessage>(&commit->message);
  check(pub && pub->content.sender.sender_type == m::SenderType::new_member_commit);
  const auto again = m::encode(*commit);
  check(again && ravik::fuzz::same(*again, joined->commit));
  return 0;
}
