#include "pkg/mcpauth/internal/seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "pkg/core/filepath.h"
#include "pkg/core/mutex.h"
#include "pkg/core/unique_fd.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/path_lock.h"

namespace mcpauth::internal {

namespace {

using core::filepath::PathError;

constexpr std::string_view kMark = "tvxseal1:";
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

const core::Error& errNotOpen() {
  static const core::Error e("sealed value does not open");
  return e;
}

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

}  // namespace

std::string Base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Base64URL(std::string_view raw) {
  std::string out = Base64(raw);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

namespace {

std::optional<std::string> unb64url(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return std::nullopt;
  }
  if (s.size() % 4 == 1) return std::nullopt;
  size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

core::Error notKeyFile(const std::string& path) { return core::Errorf("oauth sealing key {}: not a key file", path); }

// readKey: nullopt when there is no file yet.
core::Result<std::optional<SealKey>> readKey(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<SealKey>();
    if (errno == ELOOP) return core::Fail(notKeyFile(path));
    return core::Fail(PathError("open", path, errno));
  }
  struct stat st{};
  SealKey key{};
  bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(key.size()) &&
            ::read(fd.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size());
  if (!ok) return core::Fail(notKeyFile(path));
  return std::optional<SealKey>(key);
}

}  // namespace

std::string DefaultKeyFile() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && *data == '/') return std::string(data) + "/code-torvex/oauth-seal.key";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.local/share/code-torvex/oauth-seal.key";
  return "";
}

core::Result<SealKey> LoadKey(const std::string& path) {
  if (path.empty()) return core::Failf("no per-user folder for the OAuth sealing key");
  static struct {
    core::Mutex mu;
    std::map<std::string, SealKey> keys GUARDED_BY(mu);
  } cache;
  {
    core::MutexLock lock(cache.mu);
    if (auto it = cache.keys.find(path); it != cache.keys.end()) return it->second;
  }
  // The path's own lock makes this process create the key at most once; a
  // replace that must be new settles a race with another process.
  workspace::PathLock fileLock(path);
  auto key = TRY(readKey(path));
  if (!key) {
    SealKey fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
      return core::Failf("oauth sealing key: the secure random source failed");
    }
    workspace::ReplaceOptions onlyNew;
    onlyNew.mustBeNew = true;
    auto created = workspace::WritePrivateFile(
        core::filepath::Dir(path), core::filepath::Base(path),
        std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()), onlyNew);
    // Another process may have won the race: its key is the one.
    if (!created && !core::Is(created.error(), workspace::ErrTargetChanged)) return core::Fail(created.error());
    key = TRY(readKey(path));
    if (!key) return core::Fail(notKeyFile(path));
  }
  core::MutexLock lock(cache.mu);
  cache.keys[path] = *key;
  return *key;
}

std::string SealContext(std::string_view bot, std::string_view app, std::string_view field) {
  // Keys hold no line feed, so the parts cannot run into each other.
  std::string out = "code-torvex oauth connection v1\n";
  out.append(bot).append("\n").append(app).append("\n").append(field);
  return out;
}

bool IsSealed(std::string_view value) { return value.starts_with(kMark); }

std::string Seal(const SealKey& key, std::string_view context, std::string_view plain) {
  std::string raw(kNonce + plain.size() + kTag, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
  Cipher c(EVP_CIPHER_CTX_new());
  int len = 0;
  // A random 96-bit nonce per value: a key seals few values (three per
  // save), far below the limit of random nonces under one key.
  bool ok = c && RAND_bytes(bytes, kNonce) == 1 &&
            EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_EncryptUpdate(c.get(), bytes + kNonce, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), bytes + kNonce + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTag, bytes + kNonce + plain.size()) == 1;
  if (!ok) std::abort();  // only allocation or the random source can fail here
  return std::string(kMark) + Base64URL(raw);
}

core::Result<std::string> Open(const SealKey& key, std::string_view context, std::string_view sealed) {
  if (!IsSealed(sealed)) return core::Fail(errNotOpen());
  auto raw = unb64url(sealed.substr(kMark.size()));
  if (!raw || raw->size() < kNonce + kTag) return core::Fail(errNotOpen());
  auto* bytes = reinterpret_cast<unsigned char*>(raw->data());
  const size_t n = raw->size() - kNonce - kTag;
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  Cipher c(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), out, &len, bytes + kNonce, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTag, bytes + kNonce + n) == 1 &&
            EVP_DecryptFinal_ex(c.get(), out + len, &len) == 1;
  if (!ok) return core::Fail(errNotOpen());
  return plain;
}

}  // namespace mcpauth::internal
