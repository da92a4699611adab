#pragma once
// What the tests of members, servers and links share: accounts signed up through their own
// backends, and a look into a profile's store beside its running backend.
#include <string>
#include <string_view>
#include <vector>

#include "backend_support.h"
#include "core/store/store.h"
#include "i18n/i18n.h"

namespace ravik::backend::testing {

// Every membership sync is due at once, so a removal shows on the next one.
inline BackendOptions eager_sync_options() {
  BackendOptions o = quick_options();
  o.prepare_session = [](session::Session& s) { s.membership_sync_pause = std::chrono::milliseconds(0); };
  return o;
}

// A new account in `dir / name`, signed in, once the node holds the key packages of all
// `accounts_so_far` accounts signed up this way.
inline Uuid sign_up(Backend& backend, testnode::TestNode& node, const fs::path& dir, const std::string& name,
                    std::size_t accounts_so_far) {
  backend.send(command::CreateAccount{node.address(), (dir / name).string(), name, std::nullopt});
  const Uuid id = backend.next_of<event::Registered>().user_id;
  EXPECT_TRUE(eventually([&] { return requests_to(node, "POST", "/v1/key_packages") >= 5 * accounts_so_far; }, 30s));
  return id;
}

inline std::string catalogue_text(std::string_view id) { return std::string(i18n::tr(id)); }

inline std::string catalogue_text(std::string_view id, std::string_view name, std::string value) {
  return i18n::format_message(i18n::current_language(), id, {{name, std::move(value)}});
}

// Opens the profile's store file, which the backend holds open too.
inline store::Store open_profile_store(const fs::path& profile) {
  auto opening = store::Store::open(ravik::testing::TestLoop::shared().io().get_executor(),
                                    profile / store::kStoreFileName);
  return must(std::move(opening));
}

inline std::vector<std::string> stored_conversation_ids(const fs::path& profile) {
  auto listing = store::conversations(open_profile_store(profile));
  std::vector<std::string> ids;
  for (auto& row : must(std::move(listing))) ids.push_back(std::move(row.id));
  return ids;
}

}  // namespace ravik::backend::testing
