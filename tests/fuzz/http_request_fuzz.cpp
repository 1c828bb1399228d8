// The server's request reader, header and body, driven as a client drives
// it: the input goes over a loopback connection in up to three writes (cut
// where the input's first two bytes say), then the client closes its side
// and reads whatever comes back. Whatever the bytes, the server answers or
// closes, and lives on for the next input.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "pkg/core/unique_fd.h"
#include "pkg/platform/http.h"
#include "tests/fuzz/fuzz.h"

namespace http = platform::http;

namespace {

struct Served {
  std::unique_ptr<http::Server> server;
  std::jthread serving;
};

uint16_t port() {
  static Served* s = [] {
    http::ServerOptions opts;
    opts.readHeaderTimeout = std::chrono::milliseconds(500);
    opts.bodyIdleTimeout = std::chrono::milliseconds(500);
    opts.untrustedBodyTimeout = std::chrono::milliseconds(500);
    opts.maxBodyBytes = 1u << 20;
    opts.ioThreads = 1;
    // Some requests trusted, some not, so both ways through are taken.
    opts.trusted = [](const http::Request& r) { return r.header.Has("X-Trusted"); };
    auto listened = http::Server::Listen(
        "127.0.0.1", 0,
        [](http::ResponseWriter& w, http::Request& r) {
          if (r.path == "/prefix") {
            (void)r.ReadBodyPrefix(8);
          } else if (!http::ReadBodyOrAnswer(w, r, 4096)) {
            return;
          }
          if (r.path == "/stream") {
            w.Write(r.body);
            w.Flush();
          }
          w.Write(r.method + " " + r.path + " " + std::to_string(r.body.size()));
        },
        opts);
    if (!listened) std::abort();
    auto* served = new Served{std::move(*listened), {}};
    served->serving = std::jthread([served] { (void)served->server->Serve(); });
    return served;
  }();
  return s->server->Port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (256u << 10)) return 0;
  const uint16_t p = port();
  std::string_view text = fuzz::Text(data, size);
  size_t cuts[2] = {0, 0};
  for (size_t i = 0; i < 2 && !text.empty(); i++) {
    cuts[i] = static_cast<unsigned char>(text[0]);
    text.remove_prefix(1);
  }
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(p);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  size_t at = 0;
  for (size_t cut : {cuts[0] * text.size() / 256, cuts[1] * text.size() / 256, text.size()}) {
    if (cut <= at) continue;
    if (::send(fd.get(), text.data() + at, cut - at, MSG_NOSIGNAL) < 0) break;
    at = cut;
  }
  ::shutdown(fd.get(), SHUT_WR);
  char buf[65536];
  for (;;) {
    pollfd pfd{fd.get(), POLLIN, 0};
    // Every wait of the server's ends within its half-second time-outs.
    if (::poll(&pfd, 1, 5000) <= 0) std::abort();
    if (::recv(fd.get(), buf, sizeof buf, 0) <= 0) break;
  }
  return 0;
}
