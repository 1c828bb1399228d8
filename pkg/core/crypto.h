#pragma once
// Hashing, secure random numbers and constant-time comparison, on OpenSSL's
// libcrypto. Every function keeps no state and is safe to call from any
// thread; none blocks beyond reading the system's random source.

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/core/result.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace core {

// RandomBytes returns n bytes from the secure random source. Fails with
// "crypto/rand: <OpenSSL's reason>" when the source cannot give them.
Result<std::string> RandomBytes(size_t n);

// RandomHex returns 2*n lower-case hex digits of n secure random bytes;
// fails as RandomBytes.
Result<std::string> RandomHex(size_t n);

// SHA256 is the 32-byte SHA-256 digest of data; SHA256Hex the same as 64
// lower-case hex digits.
std::string SHA256(std::string_view data);
std::string SHA256Hex(std::string_view data);

// SHA256Hasher is SHA256Hex of a text that arrives in pieces: Add each in
// order, then Hex. Not thread-safe; one text per hasher.
class SHA256Hasher {
 public:
  SHA256Hasher();
  ~SHA256Hasher();
  SHA256Hasher(const SHA256Hasher&) = delete;
  SHA256Hasher& operator=(const SHA256Hasher&) = delete;
  void Add(std::string_view piece);
  // Hex is the digest of every piece added, as 64 lower-case hex digits;
  // the hasher takes no more pieces after it.
  std::string Hex();

 private:
  ::evp_md_ctx_st* ctx_;
};

// ConstantTimeEqual compares two texts of equal length without an early
// exit, so that the time taken says nothing about where they differ;
// texts of different lengths are unequal (the length is not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace core
