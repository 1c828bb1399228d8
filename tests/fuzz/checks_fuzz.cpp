// The checks a workspace declares in its .torvex/checks.json.
#include "pkg/studio/checks.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte says which marker files the workspace has besides.
  bool goMod = (data[0] & 1) != 0;
  bool packageJSON = (data[0] & 2) != 0;
  std::optional<std::string> text;
  if ((data[0] & 4) == 0) text = std::string(fuzz::Text(data + 1, size - 1));
  (void)studio::internal::checksFrom(text, goMod, packageJSON);
  return 0;
}
