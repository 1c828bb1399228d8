#pragma once
// Plain file helpers for tests and benchmarks, where a failure shows as a
// wrong content in the test's own assertions.

#include <string>
#include <string_view>

namespace core::testing {

// WriteFile writes `content` to `path` (replacing it), making its folders.
void WriteFile(const std::string& path, std::string_view content);

// ReadFile gives the file's bytes, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace core::testing
