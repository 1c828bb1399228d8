#pragma once
// FNV-1a, 32 bits: the hash that names per-workspace state files, so two
// builds (or two features) that hash the same path agree on the name.
// Pure; safe from any thread.

#include <cstdint>
#include <string_view>

namespace core {

// Fnv1a32 hashes the bytes of s: start from 2166136261, then for each byte
// exclusive-or it in and multiply by 16777619 modulo 2^32.
constexpr uint32_t Fnv1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace core
