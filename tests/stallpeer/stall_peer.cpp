// stallpeer: a crowd of clients that send and never read, or read a little
// at a pace, for the black-box tests of how the server holds up against
// them. Node cannot set a TCP socket's receive buffer before it connects,
// and a small one is what makes the server's writes stall at once, and
// what lets a small read reopen the window: with a big one the receiver
// offers nothing until a whole segment (64 KiB on loopback) is free.
//
//   stallpeer PORT COUNT REQUEST_FILE [RCVBUF]
//
// Opens COUNT connections to 127.0.0.1:PORT (each with SO_RCVBUF set to
// RCVBUF before connecting, when given), sends the bytes of REQUEST_FILE on
// each and reads nothing. Lines on standard output, each flushed:
//   sent W C         every connection wrote its whole request (W of them) or
//                    was ended by the server before it could (C)
//   readable I       answer bytes wait unread on connection I (once each)
//   closed I         the server ended connection I: a hang-up, a reset, or
//                    a send that failed
//   drained I N END  after "drain": connection I gave N bytes, and then END:
//                    "eof" or "reset" (the server had ended it), "complete"
//                    (N reached the byte count asked for) or "open" (none of
//                    those by the deadline)
//   drained all      every connection has its drained line
//   sipped I N       after a sip, connection I is open and gave N bytes in
//                    all so far
// Lines on standard input:
//   sip MS BYTES     from now on, every MS milliseconds, read up to BYTES
//                    bytes of every connection still open
//   drain MS BYTES   stop sipping; read every connection until it ends, has
//                    given BYTES bytes in all, or MS milliseconds have passed
// The end of standard input closes every connection and exits 0. A setup
// failure (bad arguments, unreadable file, failed connect) is reported on
// standard error and exits 2.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

enum class State { kConnecting, kSending, kStalled, kEnded };

struct Conn {
  int fd = -1;
  State state = State::kConnecting;
  size_t sent = 0;
  bool readable = false;  // "readable" reported
  bool closed = false;    // "closed" reported
  // While draining:
  size_t got = 0;
  const char* end = nullptr;  // set once its drained line is due
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "stallpeer: %s\n", what.c_str());
  std::exit(2);
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A thousand connections and more: take the hard limit of descriptors.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int openConn(uint16_t port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
  // Before connect, so that the window offered in the handshake is small.
  if (rcvbuf > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
    fail(std::string("SO_RCVBUF: ") + std::strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    fail(std::string("connect: ") + std::strerror(errno));
  }
  return fd;
}

void markClosed(std::vector<Conn>& conns, size_t i) {
  Conn& c = conns[i];
  if (c.closed) return;
  c.closed = true;
  say("closed " + std::to_string(i));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) fail("usage: stallpeer PORT COUNT REQUEST_FILE [RCVBUF]");
  const long port = std::strtol(argv[1], nullptr, 10);
  const long count = std::strtol(argv[2], nullptr, 10);
  const long rcvbuf = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 0;
  if (port <= 0 || port > 65535 || count <= 0 || rcvbuf < 0) fail("bad PORT, COUNT or RCVBUF");
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) fail(std::string("cannot read ") + argv[3]);
  const std::string request((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  ::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  std::vector<Conn> conns(static_cast<size_t>(count));
  for (auto& c : conns) c.fd = openConn(static_cast<uint16_t>(port), static_cast<int>(rcvbuf));

  bool sentSaid = false;
  bool draining = false;
  bool drainedSaid = false;
  size_t drainBytes = 0;
  std::chrono::steady_clock::time_point drainDeadline;
  bool sipping = false;
  size_t sipBytes = 0;
  std::chrono::milliseconds sipEvery{0};
  std::chrono::steady_clock::time_point nextSip;
  std::string input;
  std::vector<char> sink(1 << 16);
  std::vector<pollfd> fds;
  std::vector<size_t> which;

  for (;;) {
    fds.clear();
    which.clear();
    fds.push_back({STDIN_FILENO, POLLIN, 0});
    for (size_t i = 0; i < conns.size(); i++) {
      Conn& c = conns[i];
      short ev = 0;
      if (draining) {
        if (c.end == nullptr) ev = POLLIN | POLLRDHUP;
      } else if (c.state == State::kConnecting || c.state == State::kSending) {
        ev = POLLOUT | POLLRDHUP;
      } else if (c.state == State::kStalled && !c.closed) {
        // Asked for once: the bytes stay unread, and would wake every poll.
        ev = static_cast<short>(POLLRDHUP | (c.readable ? 0 : POLLIN));
      }
      if (ev == 0) continue;
      fds.push_back({c.fd, ev, 0});
      which.push_back(i);
    }

    int timeout = -1;
    if (draining || sipping) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>((draining ? drainDeadline : nextSip) -
                                                               std::chrono::steady_clock::now());
      timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) fail(std::string("poll: ") + std::strerror(errno));

    for (size_t k = 1; k < fds.size(); k++) {
      const short re = fds[k].revents;
      if (re == 0) continue;
      const size_t i = which[k - 1];
      Conn& c = conns[i];
      if (draining) {
        for (;;) {
          ssize_t r = ::recv(c.fd, sink.data(), sink.size(), 0);
          if (r > 0) {
            c.got += static_cast<size_t>(r);
            if (drainBytes > 0 && c.got >= drainBytes) {
              c.end = "complete";
              break;
            }
            continue;
          }
          if (r == 0)
            c.end = "eof";
          else if (errno == ECONNRESET || errno == EPIPE)
            c.end = "reset";
          else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            c.end = "reset";
          break;
        }
        continue;
      }
      if (c.state == State::kConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) fail("connect " + std::to_string(i) + ": " + std::strerror(err));
        c.state = State::kSending;
      }
      if (c.state == State::kSending && (re & POLLOUT) != 0) {
        while (c.sent < request.size()) {
          ssize_t w = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
          if (w > 0) {
            c.sent += static_cast<size_t>(w);
            continue;
          }
          if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
          c.state = State::kEnded;
          markClosed(conns, i);
          break;
        }
        if (c.state == State::kSending && c.sent == request.size()) c.state = State::kStalled;
      }
      if (c.state != State::kEnded && (re & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        markClosed(conns, i);
        if (c.state != State::kStalled) c.state = State::kEnded;
      }
      // An end of stream is readable too; only answer bytes count.
      char first;
      if (c.state == State::kStalled && !c.readable && (re & POLLIN) != 0 &&
          ::recv(c.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
        c.readable = true;
        say("readable " + std::to_string(i));
      }
    }

    if (!sentSaid) {
      size_t whole = 0;
      size_t cut = 0;
      for (const auto& c : conns) {
        if (c.state == State::kStalled)
          whole++;
        else if (c.state == State::kEnded)
          cut++;
      }
      if (whole + cut == conns.size()) {
        sentSaid = true;
        say("sent " + std::to_string(whole) + " " + std::to_string(cut));
      }
    }

    if (sipping && !draining && std::chrono::steady_clock::now() >= nextSip) {
      // The pace holds even when a round runs late, without catching up.
      nextSip += sipEvery;
      if (nextSip < std::chrono::steady_clock::now()) nextSip = std::chrono::steady_clock::now() + sipEvery;
      for (size_t i = 0; i < conns.size(); i++) {
        Conn& c = conns[i];
        if (c.state != State::kStalled || c.closed) continue;
        size_t took = 0;
        while (took < sipBytes) {
          ssize_t r = ::recv(c.fd, sink.data(), std::min(sink.size(), sipBytes - took), 0);
          if (r > 0) {
            took += static_cast<size_t>(r);
            continue;
          }
          if (r < 0 && errno == EINTR) continue;
          if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) markClosed(conns, i);
          break;
        }
        c.got += took;
        if (!c.closed) say("sipped " + std::to_string(i) + " " + std::to_string(c.got));
      }
    }

    if (draining && !drainedSaid) {
      const bool late = std::chrono::steady_clock::now() >= drainDeadline;
      bool all = true;
      for (size_t i = 0; i < conns.size(); i++) {
        Conn& c = conns[i];
        if (c.end == nullptr && late) c.end = "open";
        if (c.end == nullptr) all = false;
      }
      if (all) {
        for (size_t i = 0; i < conns.size(); i++) {
          say("drained " + std::to_string(i) + " " + std::to_string(conns[i].got) + " " + conns[i].end);
        }
        say("drained all");
        drainedSaid = true;
        draining = false;
        for (auto& c : conns) c.state = State::kEnded;  // nothing more to watch
      }
    }

    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[256];
      ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
      if (r <= 0) break;
      input.append(buf, static_cast<size_t>(r));
      size_t nl;
      while ((nl = input.find('\n')) != std::string::npos) {
        const std::string line = input.substr(0, nl);
        input.erase(0, nl + 1);
        long ms = 0;
        unsigned long long bytes = 0;
        if (draining || drainedSaid) continue;
        if (std::sscanf(line.c_str(), "sip %ld %llu", &ms, &bytes) == 2 && ms > 0) {
          sipping = true;
          sipBytes = static_cast<size_t>(bytes);
          sipEvery = std::chrono::milliseconds(ms);
          nextSip = std::chrono::steady_clock::now() + sipEvery;
        } else if (std::sscanf(line.c_str(), "drain %ld %llu", &ms, &bytes) == 2) {
          sipping = false;
          draining = true;
          drainBytes = static_cast<size_t>(bytes);
          drainDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        }
      }
    }
  }
  for (auto& c : conns) ::close(c.fd);
  return 0;
}
