#pragma once
// TempDir is a fresh folder under the system's temporary folder for one
// test or benchmark, removed with everything in it when the TempDir goes.
// Its path is canonical (links resolved), so it compares equal to the paths
// the code under test derives from it. Removal gives folders whose bits a
// test took back to their owner first. Construction aborts the program when
// no folder can be made: nothing a test does makes sense without it.
//
// Owned by one thread; not copyable.

#include <string>
#include <string_view>

namespace core::testing {

class TempDir {
 public:
  // prefix names the folder ("<prefix>-XXXXXX") so that a leftover one
  // tells which test made it.
  explicit TempDir(std::string_view prefix = "torvex-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // dir / "a/b" is the path of "a/b" inside the folder; nothing is made.
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

}  // namespace core::testing
