#pragma once
// finish_connect (session.h) with a node client of other time limits than node_client_options():
// tests shorten them, so that an answer held past a limit costs milliseconds.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/net/http_client.h"
#include "core/session/session.h"

namespace ravik::session {

AsyncResult<SessionPtr> finish_connect(std::string node_address, std::string username,
                                       std::filesystem::path profile_dir, std::optional<std::string> invite,
                                       crypto::IdentityKeys identity, std::shared_ptr<store::Store> store,
                                       bool allow_device_reset, net::HttpClientOptions client_options);

}  // namespace ravik::session
