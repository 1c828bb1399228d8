// A bot export document pasted or uploaded for import.
#include "pkg/importer/importer.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  (void)importer::CleanAndExtractJSON(text);
  (void)importer::ContainsCredential(text);
  (void)importer::ParseGrokExport(text);
  return 0;
}
