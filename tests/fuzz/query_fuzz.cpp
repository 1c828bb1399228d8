// A request's query string and escaped path pieces as the server decodes
// them; what decodes cleanly encodes back to the same values.
#include <cstdlib>

#include "pkg/platform/http.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  auto [values, err] = platform::http::ParseQuery(text);
  if (!err) {
    auto again = platform::http::ParseQuery(platform::http::EncodeQuery(values));
    if (again.second || again.first != values) std::abort();
  }
  (void)platform::http::FirstValue(values, "q");
  if (auto path = platform::http::PathUnescape(text)) {
    auto back = platform::http::PathUnescape(platform::http::PathEscape(*path));
    if (!back || *back != *path) std::abort();
  }
  auto q = platform::http::QueryEscape(text);
  auto round = platform::http::ParseQuery("k=" + q);
  if (round.second || platform::http::FirstValue(round.first, "k") != text) std::abort();
  return 0;
}
