// Node replies are the main outside input of the client: every reader must refuse or accept any
// body without crashing, and a body that reads must read the same way twice.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/wire/collections.h"
#include "core/wire/json_read.h"
#include "core/wire/message_records.h"
#include "core/wire/moderation_records.h"
#include "core/wire/node_records.h"
#include "core/wire/server_records.h"

namespace {

using namespace ravik::wire;

template <class T, class F>
void read_twice(std::string_view body, F read) {
  auto first = read_body<T>(body, read);
  auto second = read_body<T>(body, read);
  if (first.has_value() != second.has_value()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      auto raw = read_body<std::vector<RawMessage>>(body, read_raw_messages);
      if (raw) (void)decode_raw_records(*raw);
      break;
    }
    case 1: read_twice<std::vector<RawPendingWelcome>>(body, read_raw_pending_welcomes); break;
    case 2: read_twice<std::vector<RawDevice>>(body, read_raw_devices); break;
    case 3: read_twice<NodeInfo>(body, read_node_info); break;
    case 4: read_twice<std::vector<ServerMember>>(body, read_server_members); break;
    case 5: read_twice<MemberAuthority>(body, read_member_authority); break;
    case 6: read_twice<std::vector<Report>>(body, read_reports); break;
    default: read_twice<KeyPackagesResp>(body, read_key_packages_resp); break;
  }
  return 0;
}
