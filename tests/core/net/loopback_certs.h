#pragma once
// A certificate authority made at test time and a server certificate from it for 127.0.0.1,
// written with the openssl program, for the tests that speak TLS on the loopback address.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace ravik::testing {

// Runs a program found on PATH (no shell) with its output dropped; true when it exits with 0.
inline bool run_tool(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes "ca.key" and "ca.pem" (subject `ca_name`) into the directory `d`, and `leaf`.key / `leaf`.pem: a
// server certificate for IP 127.0.0.1 signed by that CA. False when a step fails.
inline bool make_loopback_certs(const std::filesystem::path& d, const std::string& ca_name,
                                const std::string& leaf) {
  if (!run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", d / "ca.key", "-out", d / "ca.pem", "-days", "2", "-subj", "/CN=" + ca_name, "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"})) {
    return false;
  }
  if (!run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 d / (leaf + ".key"), "-out", d / (leaf + ".csr"), "-subj", "/CN=127.0.0.1"})) {
    return false;
  }
  std::ofstream(d / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                  "extendedKeyUsage=serverAuth\n";
  return run_tool({"openssl", "x509", "-req", "-in", d / (leaf + ".csr"), "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
                   "-CAcreateserial", "-out", d / (leaf + ".pem"), "-days", "2", "-extfile", d / "ext.cnf"});
}

}  // namespace ravik::testing
