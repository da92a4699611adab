// ravik-testnode [--port N] [--server-name NAME] [--no-media-server]: the loopback test node as
// a program on 127.0.0.1, running until it is interrupted. Without its media server, calls run
// over direct links between the clients.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "testnode/node_sfu.h"
#include "testnode/test_node.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: ravik-testnode [--port N] [--server-name NAME] [--no-media-server]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ravik::testnode::TestNodeOptions options;
  bool media_server = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-media-server") {
      media_server = false;
      continue;
    }
    if (i + 1 >= argc) return usage();
    if (arg == "--port") {
      char* end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--server-name") {
      options.server_name = argv[++i];
    } else {
      return usage();
    }
  }

  // The signals are waited for, not handled, so the node's thread never sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    ravik::testnode::TestNode node(options);
    ravik::testnode::set_media_server(node, media_server);
    std::printf("ravik-testnode: %s (server name %s)\n", node.address().c_str(), node.server_name().c_str());
    std::fflush(stdout);
    // As a node keeps its push connections alive: a client gives up a connection that has been
    // silent for a minute, and each reconnection shows the user offline to the others meanwhile.
    const timespec ping_every{20, 0};
    while (sigtimedwait(&stop, nullptr, &ping_every) < 0) node.ping_websockets();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ravik-testnode: %s\n", e.what());
    return 1;
  }
  return 0;
}
