/*
 * Builds the node requests for devices and key packages, each carrying the caller's token.
 * Operations whose answer is not needed end in send_unread, while the device lists go through
 * fetch_as with a reader from wire and the list reply limit. Byte fields leave as base64 through
 * to_b64, and records that hold bytes come back raw and pass through decode_raw_records before the
 * caller sees them. Claiming key packages runs the send, check, read and parse steps itself,
 * because it has to reword a refusal in the middle.
 */
#include "core/net/endpoints_devices.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/net/check_status.h"
#include "core/net/node_calls.h"
#include "core/wire/b64.h"
#include "core/wire/collections.h"
#include "core/wire/json_read.h"
#include "core/wire/node_errors.h"

namespace ravik::net {

using calls::fetch_as;
using calls::with_json;
using calls::with_token;
using common::Uuid;

AsyncResult<std::vector<wire::MyDevice>> api_get_devices(NodeApi api, std::string token) {
  auto fetching =
      fetch_as(with_token(api, "GET", "/devices", token).reply_limit(kListReplyLimit), wire::read_my_devices);
  co_return co_await std::move(fetching);
}

AsyncResult<void> api_delete_device(NodeApi api, std::string token, Uuid device_id) {
  const std::string d = device_id.to_string();
  auto sending = send_unread(with_token(api, "DELETE", fill_path("/devices/{}", {d}), token));
  co_return co_await std::move(sending);
}

AsyncResult<std::vector<wire::DeviceRecord>> api_get_user_devices(NodeApi api, std::string token,
                                                                  std::string user_id) {
  auto fetching =
      fetch_as(with_token(api, "GET", fill_path("/users/{}/devices", {user_id}), token).reply_limit(kListReplyLimit),
               wire::read_raw_devices);
  // The reader gives records as the node sent them; decoding is a second step, so it runs only
  // once the whole list has been read.
  CO_TRY(auto raws, co_await std::move(fetching));
  co_return wire::decode_raw_records(raws);
}

AsyncResult<void> api_post_devices(NodeApi api, std::string token, DeviceRegistration device) {
  nlohmann::json body = {
      {"cert", wire::to_b64(device.cert)},
      {"device_id", device.device_id.to_string()},
      {"name", device.name},
      {"signature_pubkey", wire::to_b64(device.signature_pubkey)},
  };
  auto sending = send_unread(with_json(with_token(api, "POST", "/devices", token), body));
  co_return co_await std::move(sending);
}

AsyncResult<void> api_post_key_packages(NodeApi api, std::string token, Uuid device_id, Bytes key_package) {
  nlohmann::json body = {
      {"device_id", device_id.to_string()},
      {"key_package_bytes", wire::to_b64(key_package)},
  };
  auto sending = send_unread(with_json(with_token(api, "POST", "/key_packages", token), body));
  co_return co_await std::move(sending);
}

AsyncResult<std::vector<wire::ClaimedKeyPackage>> api_post_key_packages_claim_all(NodeApi api, std::string token,
                                                                                  std::string username) {
  // The body takes a copy of username, so the parameter is still intact when the refusal hint
  // below needs it.
  nlohmann::json body = {{"username", username}};
  auto sending = send_request(with_json(with_token(api, "POST", "/key_packages/claim_all", token), body));
  CO_TRY(auto reply, co_await std::move(sending));
  // Only the node's refusal gets the hint; transport and decoding failures stay as they are.
  auto checking = check_status(std::move(reply));
  auto checked = co_await std::move(checking);
  if (!checked) co_return fail(wire::no_key_packages_hint(std::move(checked).error(), username));
  auto reading = read_all(std::move(*checked));
  CO_TRY(auto text, co_await std::move(reading));
  // The text is parsed only after the status check, so a refusal's body is never read as a list of
  // key packages.
  CO_TRY(auto claimed, wire::read_body<wire::KeyPackagesResp>(as_text(text), wire::read_key_packages_resp));
  co_return wire::decode_raw_records(claimed.key_packages);
}

}  // namespace ravik::net
