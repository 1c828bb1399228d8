// A model service's answers: the event stream of a streamed generation
// (split at any byte), its JSON chunks, and an error body.
#include "pkg/core/json.h"
#include "pkg/driver/vertex_client.h"
#include "pkg/driver/vertex_wire.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  if (text.empty()) return 0;
  size_t piece = 1 + static_cast<unsigned char>(text[0]) % 64;
  text.remove_prefix(1);
  auto onEvent = [](std::string_view event) {
    if (auto j = core::json::Parse(event)) (void)driver::vertex::DecodeGenerateResponse(*j);
    return true;
  };
  driver::vertex::SSEDecoder decoder(4096);
  bool more = true;
  for (size_t at = 0; more && at < text.size(); at += piece) {
    auto fed = decoder.Feed(text.substr(at, piece), onEvent);
    more = fed && *fed;
  }
  if (more) (void)decoder.Finish(onEvent);
  (void)driver::vertex::ParseAPIError(400, text);
  return 0;
}
