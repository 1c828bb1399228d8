/*
 * Both helpers use binary streams, so NUL bytes and line ends pass through unchanged.
 */
#include "pkg/core/testing/files.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace core::testing {

void WriteFile(const std::string& path, std::string_view content) {
  std::filesystem::path p(path);
  // A bare file name has an empty parent, and there is no folder to make.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace core::testing
