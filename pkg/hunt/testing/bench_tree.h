#pragma once
// The tree the hunt benchmarks walk: 50 folders of 20 subfolders of 50
// files each, 50,000 files in all (the most a scan takes). Made once per
// benchmark binary, removed at exit.

#include <string>

#include "pkg/core/testing/temp_dir.h"

namespace hunt::bench {

class Tree {
 public:
  // Tree writes the files; it aborts when one cannot be written.
  Tree();
  const std::string& root() const { return dir_.path(); }

 private:
  core::testing::TempDir dir_;
};

// SharedTree gives the one tree of the process, made on first use.
const Tree& SharedTree();

}  // namespace hunt::bench
