#include "pkg/core/crypto.h"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace core {

namespace {

std::string hexOf(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  if (n > INT_MAX) return Fail(Error("crypto/rand: too many bytes asked for"));
  std::string buf(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return Fail(Error(std::string("crypto/rand: ") + text));
  }
  return buf;
}

Result<std::string> RandomHex(size_t n) { return hexOf(TRY(RandomBytes(n))); }

std::string SHA256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), n);
}

std::string SHA256Hex(std::string_view data) { return hexOf(SHA256(data)); }

SHA256Hasher::SHA256Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

SHA256Hasher::~SHA256Hasher() { EVP_MD_CTX_free(ctx_); }

void SHA256Hasher::Add(std::string_view piece) { EVP_DigestUpdate(ctx_, piece.data(), piece.size()); }

std::string SHA256Hasher::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, digest, &n);
  return hexOf(std::string(reinterpret_cast<const char*>(digest), n));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace core
