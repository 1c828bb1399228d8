// What a terminal's websocket carries: the window's frames (input and
// resizes) and its size query values, and the shell's output turned into
// text read by read.
#include "pkg/studio/terminal.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  (void)studio::internal::parseTermFrame(text);
  (void)studio::internal::termSize(text, 80);
  if (text.empty()) return 0;
  // The first byte sets the size of the reads.
  size_t piece = 1 + static_cast<unsigned char>(text[0]) % 16;
  studio::internal::Utf8Carry carry;
  for (size_t at = 1; at < text.size(); at += piece) (void)carry.Take(text.substr(at, piece));
  (void)carry.Flush();
  return 0;
}
