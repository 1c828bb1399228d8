// Stored and posted records as the program decodes them: bots, threads,
// messages, audit entries and the auto-approve mode's state file (a batch),
// leniently and refusing unknown keys.
#include "pkg/core/json.h"
#include "pkg/hunt/batch.h"
#include "pkg/models/models.h"
#include "tests/fuzz/fuzz.h"

namespace {

template <class T>
void Decode(std::string_view text) {
  if (auto v = core::json::Unmarshal<T>(text)) {
    // What decoded encodes, and the encoding decodes again.
    if (!core::json::Unmarshal<T>(core::json::Marshal(*v))) std::abort();
  }
  (void)core::json::Unmarshal<T>(text, {.disallowUnknownFields = true});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  if (text.empty()) return 0;
  // The first byte picks the record, so that each gets the whole corpus.
  switch (static_cast<unsigned char>(text[0]) % 5) {
    case 0:
      Decode<models::Bot>(text.substr(1));
      break;
    case 1:
      Decode<models::Message>(text.substr(1));
      break;
    case 2:
      Decode<models::Thread>(text.substr(1));
      break;
    case 3:
      Decode<models::AuditEntry>(text.substr(1));
      break;
    default:
      Decode<hunt::Batch>(text.substr(1));
      break;
  }
  return 0;
}
