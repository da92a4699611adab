// The test node as a program: it names its address on standard output, serves on it, and ends
// cleanly when told to stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testnode/node_test_client.h"

extern char** environ;

namespace ravik::testnode {
namespace program_test {

using testing::Loop;

// Ends the child when a failed assertion leaves the test early.
struct Child {
  pid_t pid = 0;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(TestNodeProgram, ServesOnTheAddressItPrintsAndStopsOnTerm) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = RAVIK_TESTNODE_PROGRAM;
  std::string port_flag = "--port", port = "0", name_flag = "--server-name", name = "child.test";
  char* argv[] = {program.data(), port_flag.data(), port.data(), name_flag.data(), name.data(), nullptr};
  Child child;
  ASSERT_EQ(posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  // The first line names the address; reading it waits for the node to listen.
  FILE* from_child = fdopen(out[0], "r");
  ASSERT_NE(from_child, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, from_child), nullptr);
  const std::string text = line;
  const auto at = text.find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string address = text.substr(at, text.find(' ', at) - at);

  auto client = *net::HttpClient::create();
  net::HttpRequest req;
  req.url = address + "/v1/info";
  auto reply = Loop::shared().run(client.send(std::move(req)));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(testing::json::parse(as_text(reply->body))["server_name"], "child.test");

  ASSERT_EQ(kill(child.pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  child.pid = 0;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::fclose(from_child);
}

}  // namespace program_test
}  // namespace ravik::testnode
