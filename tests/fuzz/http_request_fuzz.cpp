// The server's request reader, header and body, in process: the input's
// first byte seeds where its bytes are cut, the second picks the body
// limit, the rest is what a client sends. Whatever the bytes, the reader
// neither crashes nor keeps a body past the limit or of a length other than
// the declared one, and it reads the same however the bytes are cut: the
// input read in one piece and in pieces must tell the same, but that a
// malformed header may be refused as soon as its bad line is whole or only
// once its end came (Beast looks at a header that comes in pieces again
// only when its end is there), so one read may still want more where the
// other refused, and a body both too long and malformed may be found the
// one or the other first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/platform/testing/request_transcript.h"
#include "tests/fuzz/fuzz.h"

namespace {

// sameReading: the two transcripts tell the same requests, and end alike,
// or both giving up on the input, or one wanting more where the other
// gave up.
bool sameReading(std::string_view a, std::string_view b) {
  const size_t lastA = a.rfind(" | ") == std::string_view::npos ? 0 : a.rfind(" | ") + 3;
  const size_t lastB = b.rfind(" | ") == std::string_view::npos ? 0 : b.rfind(" | ") + 3;
  if (a.substr(0, lastA) != b.substr(0, lastB)) return false;
  std::string_view endA = a.substr(lastA), endB = b.substr(lastB);
  if (endA == endB) return true;
  auto gaveUp = [](std::string_view e) {
    return e.starts_with("refuse") || e == "silent" || e == "failed" || e == "past";
  };
  if (endA == "more" || endB == "more") return gaveUp(endA) || gaveUp(endB);
  return gaveUp(endA) && gaveUp(endB);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (2u << 20)) return 0;
  static constexpr size_t kLimits[] = {0, 1, 16, 4096, 1u << 20};
  uint32_t state = data[0] * 2654435761u + 1;
  const size_t limit = kLimits[data[1] % std::size(kLimits)];
  std::string_view text = fuzz::Text(data + 2, size - 2);
  auto cuts = [&state] {
    state = state * 1103515245u + 12345u;
    // Mostly short pieces, now and then a long one.
    const uint32_t r = state >> 8;
    return (r & 7) == 0 ? size_t{1} + r % 70000 : size_t{1} + r % 40;
  };
  const std::string whole = platform::testing::RequestTranscript(text, [&] { return text.size() + 1; }, limit);
  const std::string cut = platform::testing::RequestTranscript(text, cuts, limit);
  // A transcript's entries other than its last begin with "head" or "body".
  auto wrongSize = [](const std::string& t) { return t == "wrong body size" || t.ends_with(" | wrong body size"); };
  if (!sameReading(whole, cut) || wrongSize(whole) || wrongSize(cut)) {
    std::fprintf(stderr, "read whole: %s\nread in pieces: %s\n", whole.c_str(), cut.c_str());
    std::abort();
  }
  return 0;
}
