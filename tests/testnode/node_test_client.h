/*
 * Drives a running test node over HTTP and WebSocket, blocking the calling test until each
 * operation has finished on one shared loop. JSON requests funnel through `call`, `send` and
 * `send_raw` in turn, and each layer treats failure differently: the lower two return transport
 * errors, while `call` throws. An HTTP error status is an ordinary answer at all three levels.
 * Account setup has a fixed order, which `make_user` follows: register the identity, log in for a
 * token, then register a device with a certificate signed by that identity. The base64 and UUID
 * helpers are written out here, so expected values do not depend on the node's own encoders.
 */
#pragma once
// A client of the test node for its own tests: raw HTTP requests through the product's HTTP
// client, JSON written and read by hand, and the account steps (OPRF, login, device
// certificates) played with the product's crypto.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "common/address.h"
#include "core/net/http_client.h"
#include "core/net/websocket.h"
#include "crypto/identity.h"
#include "crypto/oprf.h"
#include "crypto/primitives.h"
#include "support/test_loop.h"
#include "testnode/test_node.h"

namespace ravik::testnode::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

using Loop = ravik::testing::TestLoop;

struct Answer {
  int status = 0;
  json body;  // discarded when the body is not JSON
  // Empty when the body is not an object or has no string `code`, so tests can compare it without
  // checking the body first. The `contains` test must precede the lookup, because `[]` on a const
  // JSON object requires the key to exist.
  std::string code() const {
    if (body.is_object() && body.contains("code") && body["code"].is_string()) return body["code"].get<std::string>();
    return {};
  }
};

// Standard base64 with padding. Three bytes form a 24-bit number that is cut into four 6-bit
// indexes: 4D 61 6E gives 19, 22, 5, 46, which is "TWFu".
inline std::string b64(ByteView bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // A leftover byte fills two characters and two leftover bytes fill three, with zero bits below
  // and '=' up to four characters: 4D becomes "TQ==" and 4D 61 becomes "TWE=". An exact multiple
  // of three, or empty input, skips both branches.
  if (bytes.size() - i == 1) {
    const unsigned v = bytes[i] << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Takes the JSON value directly, so a field that is missing or not a string throws and fails the
// test. Decoding ends at the first '='; any other character outside the alphabet throws.
inline Bytes unb64(const json& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string s = text.get<std::string>();
  Bytes out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    const auto at = kAlphabet.find(c);
    if (at == std::string::npos) throw std::runtime_error("not base64");
    // `acc` is never cleared: old bits shift out at the top, and only the low `bits` bits, at most
    // 12, still count. For "TWE=", T and W give 12 bits and emit 4D, keeping 4; E makes 10 and
    // emits 61, and the last 2 padding bits are dropped.
    acc = (acc << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Copies the node's address and server name and keeps no reference to the node, but requests
// succeed only while the node is running. Tokens are passed on each call, so one client can act
// for several users.
class NodeClient {
 public:
  explicit NodeClient(const TestNode& node, net::HttpClientOptions options = {})
      : base_(node.api_base()), server_name_(node.server_name()), client_(*net::HttpClient::create(options)) {}

  // One request with a raw body and any extra headers, `token` as the bearer; the reply as it came.
  Result<net::HttpResponse> send_raw(std::string method, std::string path, std::optional<std::string> token,
                                     std::optional<Bytes> body = std::nullopt,
                                     std::vector<net::HttpHeader> headers = {},
                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    net::HttpRequest req;
    req.method = std::move(method);
    // `base_` already contains the version prefix: a path given as "/devices" reaches the node as
    // "/v1/devices", the form its fault switches match on.
    req.url = base_ + path;
    req.headers = std::move(headers);
    if (token) req.headers.push_back({"Authorization", "Bearer " + *token, true});
    req.body = std::move(body);
    req.total_timeout = timeout;
    return Loop::shared().run(client_.send(std::move(req)));
  }

  // One request; `body` is sent as JSON when given, `token` as the bearer.
  Result<Answer> send(std::string method, std::string path, std::optional<json> body = std::nullopt,
                      std::optional<std::string> token = std::nullopt,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    std::optional<Bytes> raw;
    std::vector<net::HttpHeader> headers;
    // Without a body, neither content nor a content type is sent, as for the GET and DELETE calls.
    if (body) {
      raw = to_bytes(body->dump());
      headers.push_back({"content-type", "application/json"});
    }
    auto reply = send_raw(std::move(method), std::move(path), std::move(token), std::move(raw), std::move(headers),
                          timeout);
    // The transport error is passed on unchanged, so a test that expects a hung or dropped request
    // can inspect it.
    if (!reply) return std::unexpected(reply.error());
    Answer a;
    a.status = reply->status;
    // With exceptions turned off, an empty or non-JSON body becomes a discarded value and the
    // status still reaches the caller.
    a.body = json::parse(as_text(reply->body), nullptr, false);
    return a;
  }

  // Like `send`, for requests that must reach the node: a transport failure fails the test.
  Answer call(std::string method, std::string path, std::optional<json> body = std::nullopt,
              std::optional<std::string> token = std::nullopt) {
    // No timeout is passed here; a test that expects no answer uses `send` with its own limit.
    auto a = send(std::move(method), std::move(path), std::move(body), std::move(token));
    if (!a) throw std::runtime_error("request failed: " + a.error().text());
    return *a;
  }

  // The password identity: OPRF with the node, then the key derivation.
  crypto::IdentityKeys password_identity(const std::string& username, const std::string& password) {
    // `blinded` must live until `finalize`, which needs the same blinding state to turn the node's
    // evaluation into the output. The request carries only the blinded element and the user name;
    // the password stays on this side.
    auto blinded = crypto::oprf::new_(username, password);
    if (!blinded) throw std::runtime_error(blinded.error().text());
    json body = json::object();
    body["blinded"] = b64(blinded->blinded_element);
    body["username"] = username;
    Answer a = call("POST", "/identity/oprf", body);
    if (a.status != 200) throw std::runtime_error("oprf refused: " + a.body.dump());
    auto output = crypto::oprf::finalize(*blinded, unb64(a.body["evaluated"]));
    if (!output) throw std::runtime_error(output.error().text());
    auto keys = crypto::from_password(username, password, *output);
    if (!keys) throw std::runtime_error(keys.error().text());
    return *keys;
  }

  // Sends the public key only, and returns the answer unchecked so that tests can examine a
  // refusal.
  Answer register_account(const std::string& username, const crypto::IdentityKeys& keys) {
    json body = json::object();
    body["identity_pubkey"] = b64(keys.public_key());
    body["invite"] = nullptr;
    body["username"] = username;
    return call("POST", "/identity/register", body);
  }

  struct Login {
    std::string token;
    std::string user_id;
  };

  // Challenge and login; nothing when the node refuses, with the refusal in `refusal`.
  std::optional<Login> login(const std::string& username, const crypto::IdentityKeys& keys,
                             Answer* refusal = nullptr) {
    json body = json::object();
    body["username"] = username;
    Answer c = call("POST", "/identity/challenge", body);
    if (c.status != 200) {
      if (refusal) *refusal = c;
      return std::nullopt;
    }
    // The signature covers the decoded nonce bytes, not their base64 text, and `challenge_id`
    // tells the node which challenge is being answered. Either of the two steps can be refused;
    // `refusal` is written only then.
    json login = json::object();
    login["challenge_id"] = c.body["challenge_id"];
    login["signature"] = b64(crypto::sign_with_identity(keys, unb64(c.body["nonce"])));
    Answer l = call("POST", "/identity/login", login);
    if (l.status != 200) {
      if (refusal) *refusal = l;
      return std::nullopt;
    }
    return Login{l.body["token"].get<std::string>(), l.body["user_id"].get<std::string>()};
  }

  std::string address_of(const std::string& username) const {
    return common::UserAddress(username, server_name_).text();
  }

  // Computed locally, with no request. Name, account keys and device key are independent
  // arguments, so a test can combine ones that do not belong together and get a certificate the
  // node must refuse.
  Bytes device_cert(const std::string& username, const crypto::IdentityKeys& keys, ByteView signature_key) const {
    return crypto::sign_with_identity(keys,
                                      common::device_cert_signing_input(as_bytes(address_of(username)), signature_key));
  }

  // The certificate is supplied by the caller and sent as given, which is how wrong ones reach the
  // node.
  Answer register_device(const std::string& token, const std::string& device_id, ByteView signature_key,
                         ByteView cert) {
    json body = json::object();
    body["cert"] = b64(cert);
    body["device_id"] = device_id;
    body["name"] = "test device";
    body["signature_pubkey"] = b64(signature_key);
    return call("POST", "/devices", body, token);
  }

  Answer post_key_package(const std::string& token, const std::string& device_id, ByteView bytes) {
    json body = json::object();
    body["device_id"] = device_id;
    body["key_package_bytes"] = b64(bytes);
    return call("POST", "/key_packages", body, token);
  }

  // A refused upgrade comes back as an error holding the HTTP status and body, not as an
  // exception.
  Result<net::WsStream> connect_ws(const std::string& token) { return Loop::shared().run(net::connect_ws(base_, token)); }
  // Three outcomes: a message, an empty optional when the node closed the connection cleanly, or
  // an error.
  Result<std::optional<net::WsMessage>> read(net::WsStream& s, std::chrono::milliseconds silence = 10s) {
    return Loop::shared().run(s.read(silence));
  }

 private:
  std::string base_;
  std::string server_name_;
  net::HttpClient client_;
};

// Waits until `pred()` holds, at most `deadline`: for state that the node's thread changes
// without an event the test could wait on.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds deadline = 10s) {
  // The predicate is tested before the clock, so a condition that already holds succeeds even with
  // a zero deadline. It runs repeatedly on the calling thread while the node works on its own, so
  // it must be cheap and read only state that may be shared between threads.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Skips the password and OPRF steps: a random 32-byte seed gives an identity without contacting
// the node.
inline crypto::IdentityKeys random_identity() {
  return *crypto::IdentityKeys::from_seed(crypto::random_bytes(32));
}

inline std::string random_uuid() {
  Bytes b = crypto::random_bytes(16);
  // Sets the version 4 and variant bits of a random UUID, leaving the other 122 bits random: FF
  // becomes 4F in byte 6 and BF in byte 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = to_hex(b);
  // Sixteen bytes make 32 hex digits, split 8-4-4-4-12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// The body that creates conversation `id` with `members` (user names), calls encrypted.
inline json conversation_body(const std::string& id, std::vector<std::string> members) {
  json j = json::object();
  j["conversation_id"] = id;
  j["member_usernames"] = std::move(members);
  j["voice_encrypted"] = true;
  return j;
}

// A signed-in account with one registered device.
struct User {
  // The bare user name, as used in paths and request bodies; `address_of` adds the server name
  // where a full address is signed.
  std::string name;
  crypto::IdentityKeys keys;
  std::string token;
  std::string user_id;
  std::string device_id;
  // The whole pair is kept, so a test can register the same device again or compare its public key
  // with what the node returns.
  crypto::ed25519::KeyPair device_key;
};

// Registers `name` with `keys` (a random identity when none), signs in and registers a device.
inline User make_user(NodeClient& client, const std::string& name,
                      std::optional<crypto::IdentityKeys> keys = std::nullopt) {
  User u;
  u.name = name;
  u.keys = keys ? *keys : random_identity();
  // Each step needs the one before it: login needs the registered key, and device registration
  // needs the token. A refusal throws, so no test runs with a half-made user.
  if (client.register_account(name, u.keys).status != 200) throw std::runtime_error("registration refused");
  auto login = client.login(name, u.keys);
  if (!login) throw std::runtime_error("login refused");
  u.token = login->token;
  u.user_id = login->user_id;
  u.device_id = random_uuid();
  u.device_key = crypto::ed25519::generate();
  // The account key vouches for the new device key; the node checks this against the identity
  // registered above.
  auto cert = client.device_cert(name, u.keys, u.device_key.public_key);
  if (client.register_device(u.token, u.device_id, u.device_key.public_key, cert).status != 200) {
    throw std::runtime_error("device refused");
  }
  return u;
}

}  // namespace ravik::testnode::testing
