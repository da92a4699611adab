// Devices and key packages on the test node: certificates checked against the account's key,
// revocation and id conflicts, one claimed key package per device.
#include <gtest/gtest.h>

#include "testnode/node_test_client.h"

namespace ravik::testnode {
namespace devices_test {

using testing::Answer;
using testing::b64;
using testing::json;
using testing::NodeClient;
using testing::unb64;

// Members are built in declaration order, and that order matters: the client reads its address
// from the running node, and the two users are registered through the client. Each test therefore
// starts with a fresh node on which alice and bob each have one active device.
class TestNodeDevices : public ::testing::Test {
 protected:
  TestNode node;
  NodeClient client{node};
  testing::User alice = testing::make_user(client, "alice");
  testing::User bob = testing::make_user(client, "bob");

  // Signs with the user's own account key over the user's own address and `key`, so the
  // certificate is right and a refusal must come from the id or its state. `key` need not be the
  // user's `device_key`, which lets a test offer a second key.
  Answer register_device(const testing::User& u, const std::string& id, ByteView key) {
    return client.register_device(u.token, id, key, client.device_cert(u.name, u.keys, key));
  }
};

TEST_F(TestNodeDevices, CertificatesMustBeTheAccountsSignatureOverItsAddress) {
  const auto key = crypto::ed25519::generate();
  const std::string id = testing::random_uuid();
  struct Case {
    const char* what;
    Bytes cert;
  };
  // Each case gets one input of the certificate wrong and keeps the other two right: the signing
  // account, the user name in the address, or the device key.
  const Case refused[] = {
      {"signed by another account", client.device_cert("alice", bob.keys, key.public_key)},
      {"made for another user", client.device_cert("bob", alice.keys, key.public_key)},
      {"made for another device key", client.device_cert("alice", alice.keys, crypto::ed25519::generate().public_key)},
  };
  // These attempts use the same token, id and key as the valid registration after the loop, so the
  // certificate alone decides between 400 and 200.
  for (const auto& c : refused) {
    Answer a = client.register_device(alice.token, id, key.public_key, c.cert);
    EXPECT_EQ(a.status, 400) << c.what;
    EXPECT_EQ(a.code(), "bad_cert") << c.what;
  }
  EXPECT_EQ(register_device(alice, id, key.public_key).status, 200);
  // Once more with the same key: the same device, its name and certificate renewed.
  EXPECT_EQ(register_device(alice, id, key.public_key).status, 200);

  Answer mine = client.call("GET", "/devices", std::nullopt, alice.token);
  ASSERT_EQ(mine.status, 200);
  // One device comes from `make_user` and one from this test; registering `id` twice adds a single
  // entry. Index 1 relies on the list being in registration order.
  ASSERT_EQ(mine.body.size(), 2u);
  EXPECT_EQ(mine.body[1]["id"], id);
  for (const char* k : {"id", "name", "created_at", "last_seen_at"}) EXPECT_TRUE(mine.body[1][k].is_string()) << k;
  EXPECT_EQ(mine.body[1]["revoked"], false);
}

TEST_F(TestNodeDevices, ATakenIdIsAConflictAndARevokedOneStaysRevoked) {
  // Another key under alice's id, and bob trying alice's id.
  EXPECT_EQ(register_device(alice, alice.device_id, crypto::ed25519::generate().public_key).code(), "device_conflict");
  // Bob's key and certificate are valid for bob, so only the id can cause this conflict.
  EXPECT_EQ(register_device(bob, alice.device_id, bob.device_key.public_key).code(), "device_conflict");

  // Bob cannot disconnect alice's device; alice can.
  EXPECT_EQ(client.call("DELETE", "/devices/" + alice.device_id, std::nullopt, bob.token).status, 404);
  ASSERT_EQ(client.call("DELETE", "/devices/" + alice.device_id, std::nullopt, alice.token).status, 200);
  Answer mine = client.call("GET", "/devices", std::nullopt, alice.token);
  // The owner's list keeps a revoked device and flags it, so the size stays 1 instead of dropping
  // to 0.
  ASSERT_EQ(mine.body.size(), 1u);
  EXPECT_EQ(mine.body[0]["revoked"], true);

  // The same id, key and certificate inputs succeeded in `make_user`, so the revocation alone
  // causes this 409. The code is checked too, because it tells a revoked id from a taken one.
  Answer again = register_device(alice, alice.device_id, alice.device_key.public_key);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code(), "device_revoked");
  // Revoking the device does not end alice's login: her token still listed devices above, and this
  // refusal concerns the device named in the query.
  Answer welcomes = client.call("GET", "/conversations/pending_welcomes?device_id=" + alice.device_id, std::nullopt,
                                alice.token);
  EXPECT_EQ(welcomes.code(), "device_revoked");

  // Others see active devices only.
  EXPECT_EQ(client.call("GET", "/users/alice/devices", std::nullopt, bob.token).body, json::array());
}

TEST_F(TestNodeDevices, UserDevicesCarryKeysAndCertificates) {
  Answer a = client.call("GET", "/users/bob/devices", std::nullopt, alice.token);
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.body.size(), 1u);
  EXPECT_EQ(a.body[0]["id"], bob.device_id);
  EXPECT_EQ(unb64(a.body[0]["signature_pubkey"]), bob.device_key.public_key);
  // The expected certificate is signed afresh and compared byte for byte, which works only while
  // identity signatures are deterministic.
  EXPECT_EQ(unb64(a.body[0]["cert"]), client.device_cert("bob", bob.keys, bob.device_key.public_key));
  // The path names a user by user name only: an id is no name.
  EXPECT_EQ(client.call("GET", "/users/" + bob.user_id + "/devices", std::nullopt, alice.token).status, 404);
  EXPECT_EQ(client.call("GET", "/users/nobody/devices", std::nullopt, alice.token).status, 404);
  // Bob exists, so the missing token is the only reason for this refusal.
  EXPECT_EQ(client.call("GET", "/users/bob/devices").status, 401);
}

// Bob's first device publishes two packages and his second one, so successive claims return two
// packages, then one, then an error.
TEST_F(TestNodeDevices, ClaimsTakeOneKeyPackagePerDeviceUntilNoneIsLeft) {
  const std::string second = testing::random_uuid();
  const auto second_key = crypto::ed25519::generate();
  ASSERT_EQ(register_device(bob, second, second_key.public_key).status, 200);
  // The node accepts plain text as a key package, and the distinct texts show exactly which upload
  // a claim returned.
  const Bytes kp1 = to_bytes("bob device one, package one");
  const Bytes kp2 = to_bytes("bob device one, package two");
  const Bytes kp3 = to_bytes("bob device two, package one");
  ASSERT_EQ(client.post_key_package(bob.token, bob.device_id, kp1).status, 200);
  ASSERT_EQ(client.post_key_package(bob.token, bob.device_id, kp2).status, 200);
  ASSERT_EQ(client.post_key_package(bob.token, second, kp3).status, 200);
  // The count is per device: `kp3` belongs to the second device and is not included.
  EXPECT_EQ(node.key_packages_of(bob.device_id), 2u);

  // Alice claims bob's packages by user name without naming a device. Claiming uses packages up,
  // so the same request gives a different answer each time.
  auto claim = [&] {
    json body = json::object();
    body["username"] = "bob";
    return client.call("POST", "/key_packages/claim_all", body, alice.token);
  };
  Answer first = claim();
  ASSERT_EQ(first.status, 200);
  // One entry per device, in registration order, each holding the device's oldest package: `kp1`
  // comes out before `kp2`.
  ASSERT_EQ(first.body["key_packages"].size(), 2u);
  EXPECT_EQ(first.body["key_packages"][0]["device_id"], bob.device_id);
  EXPECT_EQ(unb64(first.body["key_packages"][0]["key_package_bytes"]), kp1);
  EXPECT_EQ(first.body["key_packages"][1]["device_id"], second);
  EXPECT_EQ(unb64(first.body["key_packages"][1]["key_package_bytes"]), kp3);

  Answer next = claim();
  // The second device has run out and is simply left out; the claim still succeeds with what the
  // first device has left.
  ASSERT_EQ(next.body["key_packages"].size(), 1u);
  EXPECT_EQ(unb64(next.body["key_packages"][0]["key_package_bytes"]), kp2);

  // Only when both devices are empty does the claim turn into an error.
  Answer none = claim();
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.code(), "no_key_packages");
}

TEST_F(TestNodeDevices, KeyPackagesGoOnlyToOwnActiveDevices) {
  const Bytes kp = to_bytes("a key package");
  // Bob's device exists but belongs to someone else, hence 403; the random id on the next line
  // belongs to nobody, hence 404.
  EXPECT_EQ(client.post_key_package(alice.token, bob.device_id, kp).status, 403);
  EXPECT_EQ(client.post_key_package(alice.token, testing::random_uuid(), kp).status, 404);
  ASSERT_EQ(client.post_key_package(alice.token, alice.device_id, kp).status, 200);
  ASSERT_EQ(client.call("DELETE", "/devices/" + alice.device_id, std::nullopt, alice.token).status, 200);
  // Revoking drops what the device had published.
  EXPECT_EQ(node.key_packages_of(alice.device_id), 0u);
  // The node still knows a revoked id, so the code is `device_revoked` and not that of an unknown
  // device.
  EXPECT_EQ(client.post_key_package(alice.token, alice.device_id, kp).code(), "device_revoked");
}

}  // namespace devices_test
}  // namespace ravik::testnode
