#pragma once
// The account's devices and their MLS key packages: the own device list, disconnecting a
// device, another user's devices with their keys and certificates, registering this device,
// publishing one key package and claiming one for every device of a user.
#include <string>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "common/uuid.h"
#include "core/net/node_api.h"
#include "core/wire/message_records.h"
#include "core/wire/node_records.h"

namespace ravik::net {

AsyncResult<std::vector<wire::MyDevice>> api_get_devices(NodeApi api, std::string token);
AsyncResult<void> api_delete_device(NodeApi api, std::string token, common::Uuid device_id);
// The user's active devices with their signature keys and certificates decoded.
AsyncResult<std::vector<wire::DeviceRecord>> api_get_user_devices(NodeApi api, std::string token,
                                                                  std::string user_id);

struct DeviceRegistration {
  common::Uuid device_id;
  std::string name;
  Bytes signature_pubkey;  // the device's MLS signature public key, 32 bytes
  Bytes cert;              // the identity key's signature binding it to the account, 64 bytes
};
// A refusal with "device_revoked" or "device_conflict" in its body is left to the caller.
AsyncResult<void> api_post_devices(NodeApi api, std::string token, DeviceRegistration device);

// Publishes one serialized KeyPackage of this device.
AsyncResult<void> api_post_key_packages(NodeApi api, std::string token, common::Uuid device_id,
                                        Bytes key_package);
// One key package per device of the user, in the node's order. A refusal whose body says the
// user has none left becomes the hint naming `username`.
AsyncResult<std::vector<wire::ClaimedKeyPackage>> api_post_key_packages_claim_all(NodeApi api, std::string token,
                                                                                  std::string username);

}  // namespace ravik::net
