/*
 * Writes the benchmark files into a temporary folder and shares that single tree among the
 * callers, so it is built once per process.
 */
#include "pkg/hunt/testing/bench_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "pkg/core/unique_fd.h"

namespace hunt::bench {

Tree::Tree() : dir_("hunt-bench") {
  const std::string& root = dir_.path();
  for (int a = 0; a < 50; ++a) {
    for (int b = 0; b < 20; ++b) {
      std::string dir = root + "/pkg" + std::to_string(a) + "/mod" + std::to_string(b);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < 50; ++f) {
        core::UniqueFd fd(
            ::open((dir + "/file" + std::to_string(f) + ".go").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        // The text is 10 bytes long; a shorter write aborts rather than leave an incomplete tree
        // to be measured.
        if (!fd || ::write(fd.get(), "package x\n", 10) != 10) std::abort();
      }
    }
  }
}

const Tree& SharedTree() {
  static Tree t;
  return t;
}

}  // namespace hunt::bench
