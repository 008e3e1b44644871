// engine_server: the launcher's own request handling (origin gate, session stream, files) on its
// engine with its settings, but for those given on the command line: the number of idle
// connections each event loop keeps awake, and the number of loops. Run side by side with one
// setting changed, it shows what that setting costs or saves with nothing else differing: parking
// against every connection kept awake, and CPU per request at each count of loops.
//
//   engine_server --root DIR [--idle-awake-limit N] [--loops N]   (default: the launcher's own)
// prints the launcher's ready line for its address and serves until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "bench_io.hpp"
#include "lib/context.hpp"
#include "lib/http/server.hpp"
#include "lib/net/listener.hpp"
#include "src/main.hpp"
#include "src/server.hpp"

namespace {

using namespace vesnaro;

http::ServerOptions optionsFrom(const bench::Args& args) {
  http::ServerOptions options = launcher::serviceOptions();
  if (args.values.count("idle-awake-limit") != 0) {
    options.idleAwakeLimit = static_cast<std::size_t>(args.number("idle-awake-limit"));
  }
  if (args.values.count("loops") != 0) {
    options.threads = static_cast<unsigned>(args.number("loops"));
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  http::ServerOptions options = optionsFrom(args);
  bench::raiseFileLimit();
  // Blocked before any thread starts, so that only the wait below takes them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  Result<http::HandlerPtr> files = launcher::fileHandler(args.text("root"));
  if (!files) bench::fail(files.error().message());
  Result<net::Listener> listener = net::listenTcp("tcp4", "127.0.0.1:0");
  if (!listener) bench::fail(listener.error().message());
  std::string address = listener->localAddress();
  Context service = Context::withCancel();
  http::Server server(launcher::serviceHandler(address, std::move(*files), service),
                      std::move(options));
  std::thread serving([&] { (void)server.serve(std::move(*listener)); });
  std::printf("VESNARO_WEB_URL=http://%s/\n", address.c_str());
  std::fflush(stdout);

  int taken = 0;
  sigwait(&stops, &taken);
  service.cancel();
  (void)server.close();
  serving.join();
  return 0;
}
