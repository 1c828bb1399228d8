#include "pkg/platform/testing/http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "pkg/core/gotext.h"

namespace platform::testing {

core::UniqueFd DialLoopback(uint16_t port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int saved = errno;
    fd.reset();
    errno = saved;
  }
  return fd;
}

uint16_t ClosedPort() {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

RawConn::RawConn(uint16_t port, Clock::duration patience) : patience_(patience) {
  fd_ = DialLoopback(port);
  connected_ = static_cast<bool>(fd_);
  EXPECT_TRUE(connected_) << "connect to 127.0.0.1:" << port << ": " << std::strerror(errno);
}

void RawConn::Close() { fd_.reset(); }

bool RawConn::Send(std::string_view s) {
  if (!fd_) return false;
  while (!s.empty()) {
    ssize_t n = ::send(fd_.get(), s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConn::Fill(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 0 || !fd_) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  in_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> RawConn::Line() {
  for (;;) {
    if (size_t p = in_.find("\r\n"); p != std::string::npos) {
      std::string l = in_.substr(0, p);
      in_.erase(0, p + 2);
      return l;
    }
    if (!Fill()) return std::nullopt;
  }
}

std::optional<std::string> RawConn::Take(size_t n) {
  while (in_.size() < n) {
    if (!Fill()) return std::nullopt;
  }
  std::string out = in_.substr(0, n);
  in_.erase(0, n);
  return out;
}

std::optional<RawResponse> RawConn::ReadHead(bool keepInterim) {
  for (;;) {
    auto status = Line();
    if (!status) return std::nullopt;
    RawResponse r;
    if (status->size() < 12 || !status->starts_with("HTTP/1.")) {
      ADD_FAILURE() << "bad status line: " << *status;
      return std::nullopt;
    }
    r.status = std::stoi(status->substr(9, 3));
    for (;;) {
      auto l = Line();
      if (!l) return std::nullopt;
      if (l->empty()) break;
      size_t colon = l->find(':');
      if (colon == std::string::npos) {
        ADD_FAILURE() << "bad header line: " << *l;
        return std::nullopt;
      }
      r.header.Add(l->substr(0, colon), std::string(core::TrimSpace(std::string_view(*l).substr(colon + 1))));
    }
    if (r.status == 100 && !keepInterim) continue;
    return r;
  }
}

std::optional<std::string> RawConn::ReadChunk() {
  auto size = Line();
  if (!size) return std::nullopt;
  size_t n = std::stoul(*size, nullptr, 16);
  auto data = Take(n);
  if (!data || Take(2) != "\r\n") return std::nullopt;
  if (n == 0) return "";
  return data;
}

std::optional<RawResponse> RawConn::Read(bool head) {
  auto r = ReadHead();
  if (!r) return std::nullopt;
  if (head || r->status == 204 || r->status == 304) return r;
  if (r->header.Get("Transfer-Encoding") == "chunked") {
    for (;;) {
      auto c = ReadChunk();
      if (!c) return std::nullopt;
      if (c->empty()) break;
      r->body += *c;
    }
  } else if (r->header.Has("Content-Length")) {
    auto b = Take(std::stoul(r->header.Get("Content-Length")));
    if (!b) return std::nullopt;
    r->body = *b;
  } else {
    while (Fill()) {
    }
    r->body = TakePending();
  }
  return r;
}

bool RawConn::WaitClosed(Clock::time_point deadline) {
  while (!eof_ && fd_ && Clock::now() < deadline) Fill(deadline);
  return eof_;
}

std::string RawConn::TakePending() {
  std::string out = std::move(in_);
  in_.clear();
  return out;
}

TestServer::TestServer(http::Handler h, http::ServerOptions opts, std::chrono::milliseconds grace) : grace_(grace) {
  server_ = MUST(http::Server::Listen("127.0.0.1", 0, std::move(h), opts));
  serving_ = std::jthread([this] {
    auto r = server_->Serve();
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  });
}

TestServer::~TestServer() {
  (void)server_->Shutdown(grace_);
  if (serving_.joinable()) serving_.join();
}

std::string TestServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
}

}  // namespace platform::testing
