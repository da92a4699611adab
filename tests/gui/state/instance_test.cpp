/*
 * Checks that a second start of the application finds the first and passes its link on. The first
 * start listens on a loopback port and writes the number to a port file; a later one reads the
 * file, connects and sends the link, which comes out of the first one's receiver. The early tests
 * cover port text, file location and arguments without sockets. The later ones use real sockets,
 * each with a port file in its own temporary folder.
 */
#include "gui/state/instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ravik::gui {
namespace instance_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Short time-outs, so tests that must sit through a silent peer or a dead port stay quick.
InstanceOptions fast() { return InstanceOptions{200ms, 200ms, 200ms}; }

// The next link on the channel, waiting up to the deadline.
std::optional<std::string> next_link(Receiver<std::string>& rx, std::chrono::milliseconds deadline = 5s) {
  // A steady clock keeps the deadline right if the system time is changed during the wait.
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (auto v = rx.try_recv()) return v;
    std::this_thread::yield();
  }
  return std::nullopt;
}

// Reads up to a zero byte rather than a line end, so a stray line break would show in the
// comparison. A missing file reads as empty text.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s, '\0');
  return s;
}

TEST(InstancePort, PortFileTextIsReadLeniently) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> want;
  };
  // Surrounding blanks and a plus sign are accepted, while 65536 is one past what 16 bits hold. A
  // lone sign has no digits, and "12a" is refused rather than read as 12.
  const Case cases[] = {{" 4242\n", 4242}, {"+80", 80}, {"-80", std::nullopt}, {"65536", std::nullopt},
                        {"65535", 65535}, {"", std::nullopt}, {"12a", std::nullopt}, {"+", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.want) << c.text;
}

TEST(InstancePort, PathFollowsTheEnvironment) {
  auto env_of = [](std::map<std::string, std::string> m) {
    // The lookup holds its own copy of the map, because the argument is gone once env_of returns.
    return EnvLookup([m](std::string_view n) -> std::optional<std::string> {
      auto it = m.find(std::string(n));
      if (it == m.end()) return std::nullopt;
      return it->second;
    });
  };
  EXPECT_EQ(instance_port_path(env_of({{"XDG_RUNTIME_DIR", "/run/u"}, {"HOME", "/h"}})), "/run/u/Ravik/instance.port");
  // An empty runtime folder counts as unset and falls through to the home folder; taken literally,
  // it would give a path starting at the root.
  EXPECT_EQ(instance_port_path(env_of({{"XDG_RUNTIME_DIR", ""}, {"HOME", "/h"}})),
            "/h/.local/share/Ravik/instance.port");
  EXPECT_EQ(instance_port_path(env_of({})), std::nullopt);
}

TEST(DeepLinkArg, FirstSchemeArgumentKeepsItsCase) {
  // The first entry is the program's own name and is skipped even though it looks like a link. The
  // scheme matches in any case, but the text is returned as typed.
  const char* args[] = {"ravik://self", "x", "RAVIK://Node/c/1", "ravik://second"};
  EXPECT_EQ(deep_link_arg(4, args), "RAVIK://Node/c/1");
  const char* short_args[] = {"ravik", "ravik:/", "ravik:/x"};
  EXPECT_EQ(deep_link_arg(3, short_args), std::nullopt);
}

TEST(SingleInstance, SecondStartHandsItsLinkToTheFirst) {
  ravik::testing::TempDir dir;
  fs::path port_file = dir.path() / "Ravik" / "instance.port";
  // The folder "Ravik" does not exist yet, so the listener has to create it.
  auto rx = start_instance_listener(port_file, fast());
  ASSERT_TRUE(rx);
  auto port = parse_port(read(port_file));
  ASSERT_TRUE(port);
  EXPECT_EQ(read(port_file), std::to_string(*port));  // digits only, no line break

  // A second start finds the first alive and does not listen itself.
  EXPECT_FALSE(start_instance_listener(port_file, fast()));
  EXPECT_TRUE(hand_over_to_running_instance(port_file, "ravik://node/c/1", fast()));
  EXPECT_EQ(next_link(*rx), "ravik://node/c/1");
}

TEST(SingleInstance, BlankLinesAndSilentPeersDeliverNothing) {
  ravik::testing::TempDir dir;
  fs::path port_file = dir.path() / "instance.port";
  auto rx = start_instance_listener(port_file, fast());
  ASSERT_TRUE(rx);
  auto port = *parse_port(read(port_file));
  // Sends bytes straight to the port, since the normal hand-over could not produce a silent or
  // blank peer. The caller closes the returned socket.
  auto raw = [port](std::string_view bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (!bytes.empty()) {
      EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    return fd;
  };
  int silent = raw("");  // says nothing: dropped after the read time-out
  ::close(raw("   \n"));
  // 20008 bytes, long enough that the listener cannot count on getting the link in one read.
  std::string long_link = "ravik://" + std::string(20000, 'a');
  EXPECT_TRUE(hand_over_to_running_instance(port_file, long_link, fast()));
  // Only the long link arrives, whole, after the silent peer timed out.
  EXPECT_EQ(next_link(*rx), long_link);
  // The long link was first out and nothing follows it, so neither the silent nor the blank peer
  // delivered anything.
  EXPECT_EQ(rx->try_recv(), std::nullopt);
  ::close(silent);
}

TEST(SingleInstance, StalePortFileIsTakenOver) {
  ravik::testing::TempDir dir;
  fs::path port_file = dir.path() / "instance.port";
  // A port nobody listens on: bind one, note it, close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port is left at zero, so the system picks a free one, which getsockname then reports.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  std::ofstream(port_file) << ntohs(a.sin_port);

  EXPECT_FALSE(hand_over_to_running_instance(port_file, "ravik://x", fast()));
  auto rx = start_instance_listener(port_file, fast());
  ASSERT_TRUE(rx);
  // A new number in the file shows that the listener replaced the stale entry.
  EXPECT_NE(read(port_file), std::to_string(ntohs(a.sin_port)));
  EXPECT_FALSE(hand_over_to_running_instance(dir.path() / "absent.port", "ravik://x", fast()));
}

TEST(SingleInstance, ListenerEndsWhenTheApplicationIsGone) {
  ravik::testing::TempDir dir;
  fs::path port_file = dir.path() / "instance.port";
  auto rx = start_instance_listener(port_file, fast());
  ASSERT_TRUE(rx);
  // Dropping the receiver does not wake the listener; it notices only when it next has a link to
  // deliver.
  rx.reset();
  // The first link after the receiver is gone ends the loop and closes the listener.
  EXPECT_TRUE(hand_over_to_running_instance(port_file, "ravik://a", fast()));
  bool refused = false;
  auto until = std::chrono::steady_clock::now() + 5s;
  // Repeated because the listener closes on its own thread, and a link sent right away may still
  // be accepted.
  while (!refused && std::chrono::steady_clock::now() < until) {
    refused = !hand_over_to_running_instance(port_file, "ravik://b", fast());
  }
  EXPECT_TRUE(refused);
}

}  // namespace instance_test
}  // namespace ravik::gui
