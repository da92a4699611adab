// What a person is told of a failed request, from real answers over loopback: a proxy's 413
// and error pages get advice in the interface's language, the node's own refusals keep theirs.
#include "core/net/error_advice.h"

#include <gtest/gtest.h>

#include <string>

#include "core/net/endpoints_blobs.h"
#include "endpoint_cases.h"
#include "i18n/i18n.h"

namespace ravik::net {
namespace error_advice_test {

using ep_test::run_net;
using ep_test::tok;
using ep_test::uuid;
using testnode::Reply;

constexpr std::string_view kBlob = "0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50";
const std::string kNginx413 =
    "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>\r\n<center><h1>413 Request "
    "Entity Too Large</h1></center>\r\n<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n";
const std::string kNginx502 =
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n"
    "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n" + std::string(60000, ' ');

class ErrorAdvice : public ep_test::EndpointTest {
 protected:
  // The advice for an upload part answered with `reply`.
  std::string advice_for(Reply reply) {
    server.on("PUT", "/v1/blobs/" + std::string(kBlob) + "/parts/0", [reply](const testnode::Request&) { return reply; });
    Result<void> r = run_net(api_put_blob_part(api, tok(), uuid(kBlob), 0, Bytes(1 << 20, 7)));
    EXPECT_FALSE(r.has_value());
    return r.has_value() ? std::string() : advised_error_text(r.error());
  }
};

TEST_F(ErrorAdvice, AProxysRefusalAndErrorPagesAreExplainedAndTheNodesOwnRefusalsKeepTheirText) {
  const std::string saved(i18n::current_language());
  for (std::string_view lang : {"en", "ru"}) {
    SCOPED_TRACE(std::string(lang));
    i18n::set_language(lang);
    const std::string too_large = advice_for(Reply{.status = 413, .body = kNginx413});
    EXPECT_EQ(too_large, i18n::tr("core-body-too-large"));
    EXPECT_NE(too_large.find("client_max_body_size"), std::string::npos);
    const std::string page = advice_for(Reply{.status = 502, .body = kNginx502});
    EXPECT_EQ(page, i18n::format_message(lang, "core-proxy-error-page", {{"status", "502"}}));
    EXPECT_EQ(page.find("<"), std::string::npos);
    // The node's own JSON refusal is the node's text, as before.
    const std::string node = advice_for(Reply{.status = 403, .body = R"({"code":"forbidden"})"});
    EXPECT_NE(node.find("forbidden"), std::string::npos) << node;
  }
  i18n::set_language(saved);
}

}  // namespace error_advice_test
}  // namespace ravik::net
