// HTTP/2 over TLS against nghttpd (the loopback server speaks HTTP/1.1 only), with a test CA
// made for the occasion and named through SSL_CERT_FILE or SSL_CERT_DIR.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/net/error_advice.h"
#include "core/net/http_client.h"
#include "i18n/i18n.h"
#include "loopback_certs.h"
#include "net_test_support.h"
#include "support/temp_dir.h"

// Each test starts its own nghttpd on a fresh loopback port, waits for it to report that it is
// listening, and then sends https requests through an HttpClient. The fixture prepares
// certificates and a document directory in a temporary directory, while Child owns the server
// process and collects its output. The tests differ in what the trust variables hold when the
// client is created: two expect HTTP/2 replies, and the third expects a refusal that can be
// explained to a person.
extern char** environ;

namespace ravik::net {
namespace http2_tls_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ravik::testing::make_loopback_certs;
using ravik::testing::run_tool;

// A child process started from an argument vector (no shell), its output read through a pipe.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made at descriptors
    // 1 and 2 do not carry the flag. If the pipe fails, pid_ stays -1 and started() reports false.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> args;
    // The pointers borrow from argv, which is held by value and outlives the spawn call. The list
    // must end with a null pointer.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    // The guard matters because kill() with -1 would signal every process the user may signal.
    // Waiting after the signal reaps the child and ensures it has gone before the destructor
    // returns.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // A copy would signal the same process and close the same descriptor a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // Reads output until `needle` shows up, at most `deadline`.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds deadline) {
    // One fixed end point is used for the whole loop, so a server that keeps printing unrelated
    // lines cannot stretch the deadline.
    auto end = std::chrono::steady_clock::now() + deadline;
    while (seen_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      auto n = ::read(out_, buf, sizeof buf);
      // Zero means the output was closed, as when the server exits early, so the wait fails at
      // once instead of using up the deadline.
      if (n <= 0) return false;
      // Output accumulates across reads, so a needle split between two of them is still found.
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& output() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string seen_;
};

// Binding with port zero lets the kernel choose a free port, getsockname() reads back the choice,
// and closing the socket releases it for nghttpd to bind.
std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class Http2Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto d = dir_.path();
    ASSERT_TRUE(make_loopback_certs(d, "Loopback Test CA", "server"));
    fs::create_directories(d / "docs");
    std::ofstream(d / "docs" / "hello.txt") << "hello over h2\n";
    fs::create_directories(d / "cadir");
    fs::copy_file(d / "ca.pem", d / "cadir" / "ca.pem");
    // OpenSSL looks certificates up in a directory by names derived from the subject hash, so
    // ca.pem alone would not be found there; rehash adds those links.
    ASSERT_TRUE(run_tool({"openssl", "rehash", d / "cadir"}));

    port_ = free_loopback_port();
    server_ = std::make_unique<Child>(std::vector<std::string>{
        "nghttpd", "-v", "-a", "127.0.0.1", "-d", d / "docs", std::to_string(port_), d / "server.key",
        d / "server.pem"});
    ASSERT_TRUE(server_->started()) << "nghttpd is missing (package nghttp2-server)";
    // Without this wait the first request could arrive before the server listens and fail with a
    // refused connection.
    ASSERT_TRUE(server_->wait_for_output("listen 127.0.0.1:" + std::to_string(port_), 10s)) << server_->output();
  }

  // A client built while one trust variable names the test CA, the way a user would set it.
  HttpClient client_with_env(const char* name, const fs::path& value) {
    ::setenv(name, value.c_str(), 1);
    // The variable is set only while the client is created. The requests come after it is unset,
    // so the trust source has to be taken up here.
    auto c = HttpClient::create();
    ::unsetenv(name);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  ravik::testing::TempDir dir_;
  std::uint16_t port_ = 0;
  // Declared after dir_ and therefore destroyed first: the server stops before its keys and
  // documents are removed.
  std::unique_ptr<Child> server_;
};

TEST_F(Http2Tls, SpeaksHttp2WithTheCaNamedBySslCertFile) {
  auto client = client_with_env("SSL_CERT_FILE", dir_.path() / "ca.pem");
  for (int i = 0; i < 3; ++i) {
    HttpRequest req;
    req.url = url("/hello.txt");
    auto r = ravik::testing::run_net(client.send(req), 20s);
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    EXPECT_EQ(r->status, 200);
    // HTTP/2 is reported as 20, so a fall back to HTTP/1.1 would fail here even though the body
    // was right.
    EXPECT_EQ(r->http_version, 20);
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "hello over h2\n");
  }
  EXPECT_EQ(client.stats().connections_opened, 1u);  // one HTTP/2 connection serves them all
}

TEST_F(Http2Tls, HonoursSslCertDir) {
  auto client = client_with_env("SSL_CERT_DIR", dir_.path() / "cadir");
  HttpRequest req;
  req.url = url("/hello.txt");
  auto r = ravik::testing::run_net(client.send(req), 20s);
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  EXPECT_EQ(r->http_version, 20);
}

TEST_F(Http2Tls, RefusesAServerTheTrustStoreDoesNotKnow) {
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  auto client = HttpClient::create();
  ASSERT_TRUE(client.has_value());
  HttpRequest req;
  req.url = url("/hello.txt");
  auto r = ravik::testing::run_net(client->send(req), 20s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<TransportError>()) << r.error().chain_text();
  // A person is told what to do in the interface's language, not curl's words.
  const std::string saved(i18n::current_language());
  // The text must equal the translated message in both languages and still name the variable to
  // set, which a translation must not lose.
  for (std::string_view lang : {"en", "ru"}) {
    i18n::set_language(lang);
    EXPECT_EQ(advised_error_text(r.error()), i18n::tr("core-untrusted-certificate")) << lang;
    EXPECT_NE(advised_error_text(r.error()).find("SSL_CERT_FILE"), std::string::npos) << lang;
  }
  i18n::set_language(saved);
}

}  // namespace http2_tls_test
}  // namespace ravik::net
