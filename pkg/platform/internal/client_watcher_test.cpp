#include "pkg/platform/internal/client_watcher.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "pkg/core/unique_fd.h"
#include "pkg/platform/testing/flag.h"

namespace platform::http::internal {
namespace {

using platform::testing::Flag;

// A peer that hangs up ends the request watched on its connection.
TEST(ClientWatcher, AHangUpCancelsTheWatchedRequest) {
  auto watcher = ClientWatcher::Create();
  ASSERT_TRUE(watcher) << watcher.error().Text();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  core::UniqueFd ours(sv[0]);
  core::UniqueFd peer(sv[1]);
  auto id = (*watcher)->Register(ours.get());
  ASSERT_TRUE(id) << id.error().Text();
  auto cancelled = std::make_shared<Flag>();
  (*watcher)->Watch(*id, [cancelled] { cancelled->Set(); });
  peer.reset();
  EXPECT_TRUE(cancelled->Wait()) << "the hang-up went unseen";
  (*watcher)->Unwatch(*id);
  (*watcher)->Unregister(ours.get(), *id);
}

// A descriptor the watcher cannot watch is refused with the reason, so
// that no request is served on it whose hang-up nobody would see.
TEST(ClientWatcher, ADescriptorItCannotWatchIsRefused) {
  auto watcher = ClientWatcher::Create();
  ASSERT_TRUE(watcher) << watcher.error().Text();
  std::FILE* file = std::tmpfile();  // epoll takes no regular file
  ASSERT_NE(file, nullptr);
  auto id = (*watcher)->Register(::fileno(file));
  std::fclose(file);
  ASSERT_FALSE(id) << "a registration that watches nothing was reported as done";
  EXPECT_EQ(id.error().Text(), "epoll_ctl: Operation not permitted");
}

}  // namespace
}  // namespace platform::http::internal
