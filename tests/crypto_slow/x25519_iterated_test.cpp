#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto_vectors.h"
#include "crypto/primitives.h"

namespace ravik::crypto {
namespace x25519_iterated_test {

// The million-step chain k, u <- X25519(k, u), k: tens of seconds, hence its own slow executable.
TEST(X25519Slow, IteratesAMillionTimes) {
  const auto v = testing::load_vector_file("x25519-rfc7748.json")["iterated"]["values"];
  Bytes k = testing::hex(v["initial_k"]);
  Bytes u = testing::hex(v["initial_u"]);
  for (int i = 1; i <= 1'000'000; ++i) {
    SecretBytes next = *x25519::scalarmult(k, u);
    u = std::move(k);
    k = next.to_bytes();
    if (i == 1000) {
      ASSERT_EQ(to_hex(k), v["after_1000"].get<std::string>());
    }
  }
  EXPECT_EQ(to_hex(k), v["after_1000000"].get<std::string>());
}

}  // namespace x25519_iterated_test
}  // namespace ravik::crypto
