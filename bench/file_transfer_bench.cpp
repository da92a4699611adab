// A 200 MiB file sent to the loopback node and fetched back by a second account: upload and
// download speed against plain AES-256-GCM over the same bytes (read from the same file in the
// same 1 MiB pieces), and how far the client's resident memory rises on the way. The file is
// streamed both ways, so the rise should stay a small multiple of one download range (8 MiB),
// far below the file's size. The node runs in a child process, so its copy of the blob does not
// count.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "bench_accounts.h"
#include "core/net/endpoints_messages.h"
#include "core/session/file_transfer.h"
#include "core/store/store.h"
#include "crypto/identity.h"
#include "crypto/primitives.h"
#include "testnode/test_node.h"

namespace {

using namespace ravik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kFileSize = 200 * kMiB;

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context ctx;
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  ctx.run();
  return std::move(*out);
}

// Kilobytes of a line of /proc/self/status ("VmHWM", "VmRSS").
std::int64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoll(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// The peak resident size starts again from the present one.
void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

void write_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(kMiB);
  std::uint64_t x = 88172645463325252ULL;
  for (std::uint64_t done = 0; done < kFileSize; done += kMiB) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// One AES-256-GCM stream over the file, read a mebibyte at a time: the cipher's own speed.
double plain_gcm_seconds(const fs::path& path) {
  const Bytes key = crypto::random_bytes(32);
  const std::uint8_t nonce[12] = {};
  std::vector<std::uint8_t> in(kMiB), out(kMiB + 16);
  const auto start = Clock::now();
  std::ifstream file(path, std::ios::binary);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
  int len = 0;
  while (file.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size())) || file.gcount() > 0) {
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(file.gcount()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_EncryptFinal_ex(ctx, out.data(), &len);
  std::uint8_t tag[16];
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The test node in a child process; its port, and a pipe whose closing ends it.
struct ChildNode {
  pid_t pid = -1;
  int keep_alive = -1;
  std::uint16_t port = 0;

  static std::optional<ChildNode> start() {
    int port_pipe[2];
    int life_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(life_pipe) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      close(port_pipe[0]);
      close(life_pipe[1]);
      testnode::TestNode node;
      const std::uint16_t port = node.port();
      if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
      char c;
      while (read(life_pipe[0], &c, 1) > 0) {
      }
      _exit(0);  // the parent is done: no clean-up needed
    }
    close(port_pipe[1]);
    close(life_pipe[0]);
    ChildNode child;
    child.pid = pid;
    child.keep_alive = life_pipe[1];
    if (read(port_pipe[0], &child.port, sizeof child.port) != sizeof child.port) child.port = 0;
    close(port_pipe[0]);
    return child;
  }
  void stop() {
    close(keep_alive);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

using bench::sign_up;

AsyncResult<wire::FileRef> upload(session::SessionPtr alice, fs::path path, common::Uuid conversation) {
  auto registering = net::api_post_conversations(alice->api, alice->token, conversation, {"bob"}, false);
  CO_TRYV(co_await std::move(registering));
  auto progress = std::make_shared<wire::TransferProgress>();
  auto uploading = session::upload_blob(alice, path, "big.bin", "", std::nullopt,
                                        net::BlobForConversation{conversation}, progress);
  co_return co_await std::move(uploading);
}

void BM_FileTransfer200MiB(benchmark::State& state) {
  auto child = ChildNode::start();
  if (!child || child->port == 0) {
    state.SkipWithError("the test node did not start");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("ravik-transfer-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path src = dir / "source.bin";
  write_file(src);
  {
    Executor exec(2, 2);
    const std::string address = "http://127.0.0.1:" + std::to_string(child->port);
    auto alice = run(sign_up(exec.blocking(), address, "alice", dir / "alice"));
    auto bob = run(sign_up(exec.blocking(), address, "bob", dir / "bob"));
    if (!alice || !bob) {
      state.SkipWithError("sign-up failed");
    } else {
      for (const auto& s : {*alice, *bob}) s->file_pool = exec.blocking();
      const common::Uuid conversation = crypto::random_uuid_v4();
      const double gcm = plain_gcm_seconds(src);

      reset_peak_rss();
      const std::int64_t base_kib = status_kib("VmRSS");
      double up = 0;
      double down = 0;
      for (auto _ : state) {
        auto t0 = Clock::now();
        auto sent = run(upload(*alice, src, conversation));
        up = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!sent) {
          state.SkipWithError(sent.error().text().c_str());
          break;
        }
        t0 = Clock::now();
        auto got = run(session::fetch_file(*bob, *sent));
        down = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!got) {
          state.SkipWithError(got.error().text().c_str());
          break;
        }
      }
      const double mb = static_cast<double>(kFileSize) / 1e6;
      state.counters["upload_MBps"] = mb / up;
      state.counters["download_MBps"] = mb / down;
      state.counters["plain_gcm_MBps"] = mb / gcm;
      state.counters["peak_rss_MiB"] = static_cast<double>(status_kib("VmHWM")) / 1024.0;
      state.counters["rss_rise_MiB"] = static_cast<double>(status_kib("VmHWM") - base_kib) / 1024.0;
      state.counters["file_MiB"] = static_cast<double>(kFileSize / kMiB);
    }
  }
  child->stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace

BENCHMARK(BM_FileTransfer200MiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
