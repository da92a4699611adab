// A 200 MiB file sent to the loopback node and fetched back by a second account: upload and
// download speed against plain AES-256-GCM over the same bytes (read from the same file in the
// same 1 MiB pieces), and how far the client's resident memory rises on the way. The file is
// streamed both ways, so the rise should stay a small multiple of one download range (8 MiB),
// far below the file's size. The node runs in a child process, so its copy of the blob does not
// count.
//
// Next to the upload the same bytes go to the same node unsealed: the same requests, parts of the
// sealed size in index order, one at a time. Next to the download the same stored blob comes
// back by one plain GET into a file, as a download tool fetches it: what the wire and the node
// give one request. The client should come close to both ("upload_ratio", "download_ratio", the
// client's rate over the baseline's). Each of the four transfers runs three times, interleaved,
// and its best round counts. Beside the rates stand the
// page faults and processor milliseconds per MiB of the client and of the node: they show where a
// transfer's time goes, and they vary far less than the rates when the machine is busy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "bench_accounts.h"
#include "bench_ratio.h"
#include "delaying_forwarder.h"
#include "common/address.h"
#include "core/net/endpoints_blobs.h"
#include "core/net/endpoints_messages.h"
#include "core/session/file_transfer.h"
#include "core/store/store.h"
#include "crypto/blob.h"
#include "crypto/identity.h"
#include "crypto/primitives.h"
#include "testnode/test_node.h"

namespace {

using namespace ravik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kFileSize = 200 * kMiB;
constexpr int kRounds = 3;
constexpr std::uint64_t kTag = crypto::kBlobChunkSealed - crypto::BLOB_CHUNK_PLAIN;

using bench::run;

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

// The minor page faults and the processor seconds (user and system) so far of a process, from
// /proc/<pid>/stat. Here, as on many virtual machines, touching fresh memory costs far more than
// copying warm memory, so the faults explain most of a transfer's time; the processor time is
// steadier than the rate on a machine shared with other work.
struct Usage {
  std::uint64_t faults = 0;
  double cpu_seconds = 0;
};

Usage usage_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields(1, "");  // fields counted from 3, the state
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 14) return {};
  const auto number = [&](std::size_t field) { return std::strtoull(fields[field - 2].c_str(), nullptr, 10); };
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {number(10), static_cast<double>(number(14) + number(15)) / tick};
}

// The time, and the faults and processor time of the client and of the node, over one transfer.
struct Phase {
  double seconds = 0;
  Usage client;
  Usage node;
};

Usage since(const Usage& before, const Usage& after) {
  return {after.faults - before.faults, after.cpu_seconds - before.cpu_seconds};
}

void keep_best(Phase& best, const Phase& now) {
  if (best.seconds == 0 || now.seconds < best.seconds) best = now;
}

template <class F>
auto timed(pid_t node, Phase& phase, F f) {
  const Usage client0 = usage_of(getpid());
  const Usage node0 = usage_of(node);
  const auto t0 = Clock::now();
  auto out = f();
  phase.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  phase.client = since(client0, usage_of(getpid()));
  phase.node = since(node0, usage_of(node));
  return out;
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

// Servers in a child process, started before any thread of this process as fork wants: `serve`
// starts them there and hands their ports to `publish`, which then waits until this process
// closes its end of the life pipe (or ends). All ports are 0 when the child could not start them.
template <std::size_t N>
struct ChildServers {
  pid_t pid = -1;
  int keep_alive = -1;
  std::array<std::uint16_t, N> ports{};

  bool started() const {
    return std::ranges::none_of(ports, [](std::uint16_t port) { return port == 0; });
  }

  template <class Serve>
  static std::optional<ChildServers> start(Serve serve) {
    int port_pipe[2];
    int life_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(life_pipe) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      close(port_pipe[0]);
      close(life_pipe[1]);
      serve([&](const std::array<std::uint16_t, N>& ports) {
        if (write(port_pipe[1], ports.data(), sizeof ports) != sizeof ports) _exit(1);
        char c;
        while (read(life_pipe[0], &c, 1) > 0) {
        }
      });
      _exit(0);  // the parent is done: no clean-up needed
    }
    close(port_pipe[1]);
    close(life_pipe[0]);
    ChildServers child;
    child.pid = pid;
    child.keep_alive = life_pipe[1];
    if (read(port_pipe[0], child.ports.data(), sizeof child.ports) != sizeof child.ports) child.ports = {};
    close(port_pipe[0]);
    return child;
  }
  void stop() {
    close(keep_alive);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

// The test node in a child process.
using ChildNode = ChildServers<1>;

std::optional<ChildNode> start_child_node() {
  return ChildNode::start([](auto publish) {
    testnode::TestNode node;
    publish({node.port()});
  });
}

using bench::sign_up;

// The file's bytes cut as the sealed parts are, unsealed: each part is the plaintext chunk with
// 16 bytes of zeros where the tag would be, so the node is sent as many bytes in the same parts.
AsyncResult<common::Uuid> plain_upload(session::SessionPtr alice, fs::path path, common::Uuid conversation) {
  const std::string token = alice->token;
  auto creating = net::api_post_blobs(alice->api, token, alice->device_id, net::BlobForConversation{conversation},
                                      kFileSize);
  CO_TRY(common::Uuid blob_id, co_await std::move(creating));
  std::ifstream file(path, std::ios::binary);
  const std::uint64_t count = (kFileSize + kMiB - 1) / kMiB;
  for (std::uint64_t index = 0; index < count; ++index) {
    const std::uint64_t len = std::min(kMiB, kFileSize - index * kMiB);
    Bytes part(static_cast<std::size_t>(len + kTag), 0);
    file.read(reinterpret_cast<char*>(part.data()), static_cast<std::streamsize>(len));
    if (!file) co_return fail("the source file ended early");
    auto putting = net::api_put_blob_part(alice->api, token, blob_id, index, std::move(part));
    CO_TRYV(co_await std::move(putting));
  }
  auto completing = net::api_post_blob_complete(alice->api, token, blob_id);
  CO_TRYV(co_await std::move(completing));
  co_return blob_id;
}

// The stored blob fetched back by one plain GET through `port` into `path`: what the link and the
// node give one request, the baseline of a download.
Result<void> plain_get(std::uint16_t port, const session::SessionPtr& bob, common::Uuid blob_id, const fs::path& path) {
  auto got = bench::plain_get_to_file(port, "/v1/blobs/" + blob_id.to_string(), bob->token, path.string());
  if (!got) return fail("the plain GET failed");
  return {};
}

AsyncResult<void> open_conversation(session::SessionPtr alice, common::Uuid conversation) {
  auto registering = net::api_post_conversations(alice->api, alice->token, conversation, {"bob"}, false);
  co_return co_await std::move(registering);
}

AsyncResult<wire::FileRef> upload(session::SessionPtr alice, fs::path path, common::Uuid conversation) {
  auto progress = std::make_shared<wire::TransferProgress>();
  auto uploading = session::upload_blob(alice, path, "big.bin", "", std::nullopt,
                                        net::BlobForConversation{conversation}, progress);
  co_return co_await std::move(uploading);
}

// alice and bob signed up through `port`, their file work on `exec`'s pool, and a conversation
// of alice's; nothing when any of it failed.
struct TwoUsers {
  session::SessionPtr alice;
  session::SessionPtr bob;
  common::Uuid conversation;
};

std::optional<TwoUsers> sign_up_two(Executor& exec, std::uint16_t port, const fs::path& dir) {
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  auto alice = run(sign_up(exec.blocking(), address, "alice", dir / "alice"));
  auto bob = run(sign_up(exec.blocking(), address, "bob", dir / "bob"));
  const common::Uuid conversation = crypto::random_uuid_v4();
  if (!alice || !bob || !run(open_conversation(*alice, conversation))) return std::nullopt;
  for (const auto& s : {*alice, *bob}) s->file_pool = exec.blocking();
  return TwoUsers{*alice, *bob, conversation};
}

void BM_FileTransfer200MiB(benchmark::State& state) {
  auto child = start_child_node();
  if (!child || !child->started()) {
    state.SkipWithError("the test node did not start");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("ravik-transfer-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path src = dir / "source.bin";
  write_file(src);
  {
    Executor exec(2, 2);
    const std::string address = "http://127.0.0.1:" + std::to_string(child->ports[0]);
    auto alice = run(sign_up(exec.blocking(), address, "alice", dir / "alice"));
    auto bob = run(sign_up(exec.blocking(), address, "bob", dir / "bob"));
    if (!alice || !bob) {
      state.SkipWithError("sign-up failed");
    } else {
      for (const auto& s : {*alice, *bob}) s->file_pool = exec.blocking();
      const common::Uuid conversation = crypto::random_uuid_v4();
      auto opened = run(open_conversation(*alice, conversation));
      if (!opened) state.SkipWithError(opened.error().text().c_str());
      const double gcm = plain_gcm_seconds(src);

      reset_peak_rss();
      const std::int64_t base_kib = status_kib("VmRSS");
      Phase up, down, plain_up, plain_down;
      const pid_t node = child->pid;
      for (auto _ : state) {
        bool failed = false;
        const auto give_up = [&](const Error& error) {
          state.SkipWithError(error.text().c_str());
          failed = true;
        };
        // Unsealed and sealed side by side in each round, the best round of each kept: the
        // machine's other work slows single transfers by a factor of two or more at times.
        for (int round = 0; round < kRounds && !failed; ++round) {
          Phase now;
          auto plain_sent = timed(node, now, [&] { return run(plain_upload(*alice, src, conversation)); });
          if (!plain_sent) {
            give_up(plain_sent.error());
            break;
          }
          keep_best(plain_up, now);
          auto sent = timed(node, now, [&] { return run(upload(*alice, src, conversation)); });
          if (!sent) {
            give_up(sent.error());
            break;
          }
          keep_best(up, now);
          const std::uint16_t node_port = child->ports[0];
          auto plain_got = timed(node, now, [&] { return plain_get(node_port, *bob, sent->blob_id, dir / "plain.bin"); });
          if (!plain_got) {
            give_up(plain_got.error());
            break;
          }
          keep_best(plain_down, now);
          auto got = timed(node, now, [&] { return run(session::fetch_file(*bob, *sent)); });
          if (!got) {
            give_up(got.error());
            break;
          }
          keep_best(down, now);
          std::error_code ignored;
          fs::remove(dir / "plain.bin", ignored);
          fs::remove(*got, ignored);
          (void)run(net::api_delete_blob((*alice)->api, (*alice)->token, *plain_sent));
        }
        if (failed) break;
      }
      const double mb = static_cast<double>(kFileSize) / 1e6;
      const double mib = static_cast<double>(kFileSize / kMiB);
      state.counters["upload_MBps"] = mb / up.seconds;
      state.counters["download_MBps"] = mb / down.seconds;
      state.counters["plain_gcm_MBps"] = mb / gcm;
      state.counters["unsealed_upload_MBps"] = mb / plain_up.seconds;
      state.counters["plain_get_MBps"] = mb / plain_down.seconds;
      state.counters["upload_ratio"] = plain_up.seconds / up.seconds;
      state.counters["download_ratio"] = plain_down.seconds / down.seconds;
      // Page faults and processor milliseconds per MiB moved, client and node, sealed and unsealed.
      const std::pair<const char*, const Phase*> phases[] = {
          {"up", &up}, {"down", &down}, {"unsealed_up", &plain_up}, {"plain_get", &plain_down}};
      for (const auto& [name, phase] : phases) {
        for (const auto& [side, use] : {std::pair{"_client", &phase->client}, std::pair{"_node", &phase->node}}) {
          state.counters[name + std::string(side) + "_faults_per_MiB"] = static_cast<double>(use->faults) / mib;
          state.counters[name + std::string(side) + "_cpu_ms_per_MiB"] = 1000.0 * use->cpu_seconds / mib;
        }
      }
      state.counters["peak_rss_MiB"] = static_cast<double>(status_kib("VmHWM")) / 1024.0;
      state.counters["rss_rise_MiB"] = static_cast<double>(status_kib("VmHWM") - base_kib) / 1024.0;
      state.counters["file_MiB"] = static_cast<double>(kFileSize / kMiB);
    }
  }
  child->stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// The same transfers of a 64 MiB file through a forwarder that adds 50 ms of round trip, as a
// distant node would: the sealed upload against one plain streaming POST of the same bytes through
// the same kind of forwarder (to a sink that only reads them), and the sealed download against
// one plain GET of the same stored blob through the same forwarder. Each of the repetitions times all four; the ratios are of rates. Beside them,
// how far the client's resident memory rises during each sealed upload: the forwarders and the
// sink run in a child process, so the bytes on their way do not count.
constexpr std::uint64_t kForwardedSize = 64 * kMiB;
constexpr int kForwardedRepetitions = 5;

// The forwarders to the node and to the sink (at the rate given, 0 for the loopback's), and the
// sink, in a child process: ports[0] leads to the node, ports[1] to the sink.
using ChildForwarders = ChildServers<2>;

std::optional<ChildForwarders> start_child_forwarders(std::uint16_t node_port, std::uint64_t bytes_per_second = 0,
                                                      std::chrono::microseconds one_way = std::chrono::milliseconds(25)) {
  return ChildForwarders::start([&](auto publish) {
    bench::DelayingForwarder node(node_port, one_way, bytes_per_second);
    bench::UploadSink sink;
    bench::DelayingForwarder sink_side(sink.port(), one_way, bytes_per_second);
    publish({node.port(), sink_side.port()});
  });
}

// The node and the forwarders before it, in child processes; nothing, with the benchmark
// skipped and why, when either did not start.
struct ForwardedNode {
  ChildNode node;
  ChildForwarders forwarders;
  std::uint16_t to_node() const { return forwarders.ports[0]; }
  std::uint16_t to_sink() const { return forwarders.ports[1]; }
  void stop() {
    forwarders.stop();
    node.stop();
  }
};

std::optional<ForwardedNode> start_forwarded_node(benchmark::State& state, std::uint64_t bytes_per_second = 0,
                                                  std::chrono::microseconds one_way = std::chrono::milliseconds(25)) {
  auto node = start_child_node();
  if (!node || !node->started()) {
    state.SkipWithError("the test node did not start");
    return std::nullopt;
  }
  auto forwarders = start_child_forwarders(node->ports[0], bytes_per_second, one_way);
  if (!forwarders || !forwarders->started()) {
    state.SkipWithError("the forwarders did not start");
    node->stop();
    return std::nullopt;
  }
  return ForwardedNode{*node, *forwarders};
}

// Runs f() and returns how many MiB the resident size rose above where it stood before, at its
// peak. Freed memory is handed back first, so that reused free pages do not hide a rise.
template <class F>
double rss_rise_mib_of(F&& f) {
  malloc_trim(0);
  reset_peak_rss();
  const std::int64_t base_kib = status_kib("VmRSS");
  f();
  return static_cast<double>(status_kib("VmHWM") - base_kib) / 1024.0;
}

void print_rise(const char* name, const std::vector<double>& rises) {
  const bench::Spread r = bench::spread_of(rises);
  std::printf("%s: client resident memory rise %.1f MiB (min %.1f, max %.1f) over %zu repetitions\n", name, r.median,
              r.min, r.max, rises.size());
  std::fflush(stdout);
}

void write_file_of(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(kMiB);
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (std::uint64_t done = 0; done < size; done += kMiB) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(kMiB, size - done)));
  }
}

void BM_TransfersAt50msRoundTrip(benchmark::State& state) {
  auto net = start_forwarded_node(state);
  if (!net) return;
  const fs::path dir = fs::temp_directory_path() / ("ravik-forwarded-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path src = dir / "source.bin";
  write_file_of(src, kForwardedSize);
  {
    const std::uint16_t to_sink = net->to_sink();
    Executor exec(2, 2);
    auto users = sign_up_two(exec, net->to_node(), dir);
    if (!users) {
      state.SkipWithError("sign-up failed");
    } else {
      const auto& [alice, bob, conversation] = *users;
      std::vector<double> streamed, sealed_up, plain_gets, sealed_down, up_rises;
      for (auto _ : state) {
        for (int rep = 0; rep < kForwardedRepetitions; ++rep) {
          bool ok = true;
          streamed.push_back(bench::seconds_of([&] { ok = bench::plain_streaming_post(to_sink, src, kForwardedSize); }));
          Result<wire::FileRef> sent = fail("not sent");
          up_rises.push_back(rss_rise_mib_of([&] {
            sealed_up.push_back(bench::seconds_of([&] {
              auto progress = std::make_shared<wire::TransferProgress>();
              sent = run(session::upload_blob(alice, src, "big.bin", "", std::nullopt,
                                              net::BlobForConversation{conversation}, progress));
            }));
          }));
          Result<void> plain_got = fail("not fetched");
          if (sent) {
            plain_gets.push_back(bench::seconds_of(
                [&] { plain_got = plain_get(net->to_node(), bob, sent->blob_id, dir / "plain.bin"); }));
          }
          Result<fs::path> got = fail("not fetched");
          if (sent) sealed_down.push_back(bench::seconds_of([&] { got = run(session::fetch_file(bob, *sent)); }));
          if (!ok || !sent || !plain_got || !got) {
            state.SkipWithError("a transfer failed");
            break;
          }
          std::error_code ignored;
          fs::remove(dir / "plain.bin", ignored);
          fs::remove(*got, ignored);
        }
      }
      if (sealed_down.size() == static_cast<std::size_t>(kForwardedRepetitions)) {
        // Rates: a ratio of the baseline's time over the sealed transfer's.
        bench::print_ratio("64 MiB at +50 ms: sealed upload rate / one plain streaming POST's", streamed, sealed_up,
                           ">= 0.7", "s", 1, "plain POST", "sealed upload");
        bench::print_ratio("64 MiB at +50 ms: sealed download rate / one plain GET's", plain_gets, sealed_down, ">= 0.9",
                           "s", 1, "plain GET", "sealed download");
        print_rise("64 MiB at +50 ms: sealed upload", up_rises);
        state.counters["sealed_upload_rss_rise_MiB"] = bench::spread_of(up_rises).median;
        state.counters["sealed_upload_rss_rise_max_MiB"] = bench::spread_of(up_rises).max;
        const double mb = static_cast<double>(kForwardedSize) / 1e6;
        state.counters["streamed_post_MBps"] = mb / bench::spread_of(streamed).median;
        state.counters["sealed_upload_MBps"] = mb / bench::spread_of(sealed_up).median;
        state.counters["plain_get_MBps"] = mb / bench::spread_of(plain_gets).median;
        state.counters["sealed_download_MBps"] = mb / bench::spread_of(sealed_down).median;
      }
    }
  }
  net->stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// The download alone of a 64 MiB file through a forwarder that adds the argument's milliseconds of
// round trip (0: the forwarder's copying alone), against one plain GET of the same stored blob
// through the same forwarder, in each repetition; the ratio is of rates.
void BM_DownloadAtRoundTrip(benchmark::State& state) {
  const auto round_trip = std::chrono::milliseconds(state.range(0));
  auto net = start_forwarded_node(state, 0, std::chrono::duration_cast<std::chrono::microseconds>(round_trip) / 2);
  if (!net) return;
  const fs::path dir = fs::temp_directory_path() / ("ravik-forwarded-download-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path src = dir / "source.bin";
  write_file_of(src, kForwardedSize);
  {
    Executor exec(2, 2);
    auto users = sign_up_two(exec, net->to_node(), dir);
    if (!users) {
      state.SkipWithError("sign-up failed");
    } else {
      const session::SessionPtr bob = users->bob;
      std::vector<double> plain_gets, sealed_down, down_rises;
      for (auto _ : state) {
        for (int rep = 0; rep < kForwardedRepetitions; ++rep) {
          // A fresh blob each time: the node drops one once its reader has marked it received.
          Result<wire::FileRef> sent = run(upload(users->alice, src, users->conversation));
          if (!sent) {
            state.SkipWithError(sent.error().text().c_str());
            break;
          }
          Result<void> plain_got = fail("not fetched");
          plain_gets.push_back(
              bench::seconds_of([&] { plain_got = plain_get(net->to_node(), bob, sent->blob_id, dir / "plain.bin"); }));
          Result<fs::path> got = fail("not fetched");
          down_rises.push_back(rss_rise_mib_of(
              [&] { sealed_down.push_back(bench::seconds_of([&] { got = run(session::fetch_file(bob, *sent)); })); }));
          if (!plain_got || !got) {
            state.SkipWithError(!got ? got.error().text().c_str() : plain_got.error().text().c_str());
            break;
          }
          std::error_code ignored;
          fs::remove(dir / "plain.bin", ignored);
          fs::remove(*got, ignored);
        }
      }
      if (sealed_down.size() == static_cast<std::size_t>(kForwardedRepetitions)) {
        const std::string name = "64 MiB at +" + std::to_string(state.range(0)) + " ms";
        bench::print_ratio(name + ": sealed download rate / one plain GET's", plain_gets, sealed_down, ">= 0.9", "s", 1,
                           "plain GET", "sealed download");
        print_rise((name + ": sealed download").c_str(), down_rises);
        const double mb = static_cast<double>(kForwardedSize) / 1e6;
        state.counters["plain_get_MBps"] = mb / bench::spread_of(plain_gets).median;
        state.counters["sealed_download_MBps"] = mb / bench::spread_of(sealed_down).median;
        state.counters["sealed_download_rss_rise_MiB"] = bench::spread_of(down_rises).median;
      }
    }
  }
  net->stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// The uploads alone through the same forwarders, of a file of the first argument's MiB, at the
// second argument's MB/s (0: the loopback's). Of 256 MiB at the loopback's rate, the rate of the
// parts counts for more than the fixed round trips of creating and completing the blob; through
// a link slower than the sealing, the connection backs up, and what the client holds meanwhile
// shows.
void BM_UploadAt50msRoundTrip(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  const auto rate = static_cast<std::uint64_t>(state.range(1)) * 1'000'000;
  auto net = start_forwarded_node(state, rate);
  if (!net) return;
  const fs::path dir = fs::temp_directory_path() / ("ravik-forwarded-upload-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path src = dir / "source.bin";
  write_file_of(src, size);
  {
    Executor exec(2, 2);
    auto users = sign_up_two(exec, net->to_node(), dir);
    if (!users) {
      state.SkipWithError("sign-up failed");
    } else {
      const auto& [alice, bob, conversation] = *users;
      std::vector<double> streamed, sealed_up, up_rises;
      for (auto _ : state) {
        for (int rep = 0; rep < kForwardedRepetitions; ++rep) {
          bool ok = true;
          streamed.push_back(
              bench::seconds_of([&] { ok = bench::plain_streaming_post(net->to_sink(), src, size); }));
          Result<wire::FileRef> sent = fail("not sent");
          up_rises.push_back(rss_rise_mib_of([&] {
            sealed_up.push_back(bench::seconds_of([&] {
              auto progress = std::make_shared<wire::TransferProgress>();
              sent = run(session::upload_blob(alice, src, "big.bin", "", std::nullopt,
                                              net::BlobForConversation{conversation}, progress));
            }));
          }));
          if (!ok || !sent) {
            state.SkipWithError("a transfer failed");
            break;
          }
          (void)run(net::api_delete_blob(alice->api, alice->token, sent->blob_id));
        }
      }
      if (sealed_up.size() == static_cast<std::size_t>(kForwardedRepetitions)) {
        const std::string name = std::to_string(state.range(0)) + " MiB at +50 ms" +
                                 (rate == 0 ? std::string() : " and " + std::to_string(state.range(1)) + " MB/s");
        bench::print_ratio(name + ": sealed upload rate / one plain streaming POST's", streamed, sealed_up, ">= 0.7", "s", 1,
                           "plain POST", "sealed upload");
        print_rise((name + ": sealed upload").c_str(), up_rises);
        const double mb = static_cast<double>(size) / 1e6;
        state.counters["streamed_post_MBps"] = mb / bench::spread_of(streamed).median;
        state.counters["sealed_upload_MBps"] = mb / bench::spread_of(sealed_up).median;
        state.counters["sealed_upload_rss_rise_MiB"] = bench::spread_of(up_rises).median;
        state.counters["sealed_upload_rss_rise_max_MiB"] = bench::spread_of(up_rises).max;
      }
    }
  }
  net->stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace

BENCHMARK(BM_TransfersAt50msRoundTrip)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DownloadAtRoundTrip)
    ->Arg(0)
    ->Arg(10)
    ->Arg(50)
    ->Arg(100)
    ->ArgName("round_trip_ms")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_UploadAt50msRoundTrip)
    ->Args({256, 0})
    ->Args({64, 100})
    ->ArgNames({"MiB", "MBps"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_FileTransfer200MiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
