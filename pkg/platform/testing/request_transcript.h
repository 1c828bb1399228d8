#pragma once
// Test-only: what a RequestReader makes of some bytes, as text, for the
// reader's tests and its fuzz target.

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/platform/internal/request_reader.h"

namespace platform::testing {

// RequestTranscript feeds input to a reader in pieces, as a connection
// does (nextPiece tells the size of each, at least 1), with `limit` for
// every body, and tells what the reader said: one entry per request's head
// and body, then how it ended ("more" when it wants more than there is).
inline std::string RequestTranscript(std::string_view input, const std::function<size_t()>& nextPiece, size_t limit) {
  using Step = http::internal::RequestReader::Step;
  http::internal::RequestReader r;
  std::vector<std::string> out;
  size_t at = 0;
  bool inBody = false;
  auto ended = [&](std::string last) {
    out.push_back(std::move(last));
    std::string s;
    for (const auto& e : out) s += (s.empty() ? "" : " | ") + e;
    return s;
  };
  for (;;) {
    http::Request req;
    const Step step = inBody ? r.ReadBody() : r.ReadHead(req);
    switch (step) {
      case Step::kMore: {
        if (at == input.size()) return ended("more");
        auto space = r.Space(std::max<size_t>(nextPiece(), 1));
        const size_t n = std::min(space.size(), input.size() - at);
        if (n == 0) return ended("full");
        std::memcpy(space.data(), input.data() + at, n);
        r.Commit(n);
        at += n;
        continue;
      }
      case Step::kHead: {
        const auto& h = r.HeadOf();
        std::string e = fmt::format("head {} {}", req.method, req.path);
        if (!req.rawQuery.empty()) e += "?" + req.rawQuery;
        if (!req.host.empty()) e += " host=" + req.host;
        if (h.length) e += fmt::format(" length={}", *h.length);
        if (h.bodyless) e += " bodyless";
        if (h.expectContinue) e += " continue";
        if (!h.keepAlive) e += " close";
        out.push_back(e);
        if (h.bodyless) {
          r.Next();
        } else {
          r.BeginBody(limit);
          inBody = true;
        }
        continue;
      }
      case Step::kBody: {
        const auto& h = r.HeadOf();
        std::string b = r.TakeBody();
        // A body by its length is exactly that long; none is past the limit.
        if ((h.length && b.size() != *h.length) || b.size() > limit) return ended("wrong body size");
        out.push_back(fmt::format("body {} {}", b.size(), b.substr(0, 16)));
        r.Next();
        inBody = false;
        continue;
      }
      case Step::kPast:
        return ended("past");
      case Step::kRefuse: {
        const auto& f = r.RefusalOf();
        return ended(fmt::format("refuse {}{}", f.text.substr(9, 3), f.linger ? " linger" : ""));
      }
      case Step::kFailed:
        return ended("failed");
      case Step::kSilent:
        return ended("silent");
    }
  }
}

}  // namespace platform::testing
