#pragma once
// Test and benchmark inputs: source-like texts and copies of them with a
// share of their lines rewritten, the same for every benchmark that diffs,
// and dense texts whose diff costs most.

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/planner/line_diff.h"

namespace planner::testing {

// SourceLike makes `lines` lines that look like code: mostly distinct
// statements, with the blank lines and closing braces that repeat in real
// files.
inline std::string SourceLike(size_t lines, std::mt19937_64& rng) {
  std::string s;
  for (size_t k = 0; k < lines; ++k) {
    switch (rng() % 10) {
      case 0:
        s += "\n";
        break;
      case 1:
        s += "  }\n";
        break;
      default:
        s += "    total_" + std::to_string(k) + " += compute(" + std::to_string(rng() % 100000) + ");\n";
    }
  }
  return s;
}

// ChangeLines rewrites about permille/1000 of the lines of text.
inline std::string ChangeLines(std::string_view text, int permille, std::mt19937_64& rng) {
  std::string out;
  for (std::string_view line : SplitLines(text)) {
    if (static_cast<int>(rng() % 1000) < permille) {
      out += "    changed(" + std::to_string(rng()) + ");\n";
    } else {
      out += line;
    }
  }
  return out;
}

// ChangedPair is a source-like text of `lines` lines and its copy with
// about permille/1000 of them rewritten, the same on every call.
inline std::pair<std::string, std::string> ChangedPair(size_t lines, int permille) {
  std::mt19937_64 rng(lines * 1000 + static_cast<size_t>(permille));
  std::string a = SourceLike(lines, rng);
  std::string b = ChangeLines(a, permille, rng);
  return {std::move(a), std::move(b)};
}

// DenseText is `lines` lines of two bytes each drawn from `letters`
// letters: the long, dense change that costs the exact alignment most. Two
// of 200,000 lines take the engine seconds unless it is stopped.
inline std::string DenseText(std::mt19937_64& rng, size_t lines, int letters = 16) {
  std::string s;
  s.reserve(2 * lines);
  for (size_t k = 0; k < lines; ++k) {
    s += static_cast<char>('a' + static_cast<int>(rng() % static_cast<uint64_t>(letters)));
    s += '\n';
  }
  return s;
}

}  // namespace planner::testing
