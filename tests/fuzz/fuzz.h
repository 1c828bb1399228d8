#pragma once
// What every fuzz target shares: the input as text, and its split into
// parts at a separator byte, so that one input can drive several fields.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// Split cuts text at each sep into at most n parts (the last keeps the rest).
inline std::vector<std::string_view> Split(std::string_view text, char sep, size_t n) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  parts.resize(n);
  return parts;
}

}  // namespace fuzz
