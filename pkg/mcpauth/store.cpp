#include "pkg/mcpauth/store.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "pkg/core/filepath.h"
#include "pkg/mcpauth/internal/seal.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/path_lock.h"
#include "pkg/workspace/safe_path.h"

namespace mcpauth {

namespace {

using core::filepath::PathError;
using namespace std::chrono_literals;

constexpr auto kRefreshSkew = 60s;

bool validKey(std::string_view key) {
  if (key.empty() || key.size() > 64 || key.front() == '.') return false;
  for (char c : key) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The secret members of a record, each with the field name its seal is
// bound to.
template <class R, class F>
void eachSecret(R& rec, F&& f) {
  if (rec.token) {
    f(rec.token->access_token, "access_token");
    f(rec.token->refresh_token, "refresh_token");
  }
  if (rec.client) f(rec.client->client_secret, "client_secret");
}

}  // namespace

Store::Store(std::string dir, std::string keyFile)
    : dir_(std::move(dir)), keyFile_(keyFile.empty() ? internal::DefaultKeyFile() : std::move(keyFile)) {}

core::Result<std::string> Store::pathOf(std::string_view bot, std::string_view app) const {
  if (dir_.empty() || !validKey(bot) || !validKey(app)) return core::Fail(ErrInvalidKey);
  return dir_ + "/" + std::string(bot) + "/" + std::string(app) + ".json";
}

core::Result<Record> Store::loadLocked(std::string_view bot, std::string_view app) const {
  // Read beneath the store's folder without following a link, and no
  // more than a record can hold.
  auto sp = workspace::ResolveSafe(dir_, std::string(bot) + "/" + std::string(app) + ".json");
  if (!sp) {
    if (core::Is(sp.error(), core::filepath::ErrNotExist)) return core::Fail(ErrNotConnected);
    return core::Fail(sp.error());
  }
  workspace::ReadOutcome text = workspace::ReadBounded(*sp, kMaxRecordBytes);
  switch (text.state) {
    case workspace::ReadState::kRead:
      break;
    case workspace::ReadState::kMissing:
      return core::Fail(ErrNotConnected);
    case workspace::ReadState::kTooLarge:
      return core::Fail(
          core::Wrapf(ErrNotConnected, "connection record {} is larger than {} MiB", sp->path, kMaxRecordBytes >> 20));
    case workspace::ReadState::kFailed:
      if (text.err) return core::Fail(*text.err);
      return core::Failf("read {}: failed", sp->path);
  }
  auto rec = core::json::Unmarshal<Record>(text.content);
  if (!rec) return core::Fail(ErrNotConnected);
  std::optional<internal::SealKey> key;
  bool opened = true;
  eachSecret(*rec, [&](std::string& value, std::string_view field) {
    if (!opened || !internal::IsSealed(value)) return;
    if (!key) {
      auto k = internal::LoadKey(keyFile_);
      if (!k) {
        opened = false;
        return;
      }
      key = *k;
    }
    auto plain = internal::Open(*key, internal::SealContext(bot, app, field), value);
    if (!plain) {
      opened = false;
      return;
    }
    value = std::move(*plain);
  });
  // A value that does not open makes the record unreadable, as bad JSON does.
  if (!opened || !rec->token) return core::Fail(ErrNotConnected);
  return std::move(*rec);
}

core::Result<void> Store::saveLocked(std::string_view bot, const Record& rec) const {
  Record sealed = rec;
  std::optional<internal::SealKey> key;
  std::optional<core::Error> keyErr;
  eachSecret(sealed, [&](std::string& value, std::string_view field) {
    if (value.empty() || keyErr) return;
    if (!key) {
      auto k = internal::LoadKey(keyFile_);
      if (!k) {
        keyErr = k.error();
        return;
      }
      key = *k;
    }
    value = internal::Seal(*key, internal::SealContext(bot, rec.app, field), value);
  });
  if (keyErr) return core::Fail(*keyErr);
  std::string text = core::json::Encode(sealed).dump(2, ' ', false, core::json::Json::error_handler_t::replace);
  // The bot's folder and the file are made beneath the store's folder
  // without following a link.
  TRY(workspace::WritePrivateFile(dir_, std::string(bot) + "/" + rec.app + ".json", text));
  return {};
}

core::Result<Record> Store::Load(std::string_view bot, std::string_view app) const {
  std::string path = TRY(pathOf(bot, app));
  workspace::PathLock lock(path);
  return loadLocked(bot, app);
}

core::Result<void> Store::Save(std::string_view bot, const Record& rec) const {
  std::string path = TRY(pathOf(bot, rec.app));
  workspace::PathLock lock(path);
  return saveLocked(bot, rec);
}

core::Result<void> Store::Delete(std::string_view bot, std::string_view app) const {
  std::string path = TRY(pathOf(bot, app));
  workspace::PathLock lock(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::Fail(PathError("remove", path, errno));
  return {};
}

int Store::RemoveLeftovers() const {
  int removed = 0;
  auto recordTemp = [](std::string_view name) {
    constexpr std::string_view kSuffix = ".json.tmp";
    return name.ends_with(kSuffix) && validKey(name.substr(0, name.size() - kSuffix.size()));
  };
  std::error_code ec;
  if (!dir_.empty()) {
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      const std::string bot = e.path().filename().string();
      if (!validKey(bot) || !e.is_directory(ec) || e.is_symlink(ec)) continue;
      removed += workspace::RemoveLeftoverTemps(e.path().string(), [&](std::string_view name) {
        return recordTemp(name) || workspace::IsWriteTempName(name);
      });
    }
  }
  if (!keyFile_.empty()) {
    const std::string keyTemp = workspace::TempNameFor(core::filepath::Base(keyFile_), true);
    removed += workspace::RemoveLeftoverTemps(core::filepath::Dir(keyFile_), [&](std::string_view name) {
      return name == keyTemp || workspace::IsWriteTempName(name);
    });
  }
  return removed;
}

core::Result<Record> Store::Update(std::string_view bot, std::string_view app,
                                   const std::function<core::Result<void>(Record&)>& change) const {
  std::string path = TRY(pathOf(bot, app));
  workspace::PathLock lock(path);
  Record rec = TRY(loadLocked(bot, app));
  TRY(change(rec));
  rec.app = std::string(app);
  TRY(saveLocked(bot, rec));
  return rec;
}

Source::Source(Store store, std::string bot, std::string app, std::shared_ptr<const HTTPClient> http)
    : store_(std::move(store)), bot_(std::move(bot)), app_(std::move(app)), http_(std::move(http)) {}

core::Result<std::string> Source::Token(const core::Context& ctx) {
  core::UniqueLock lock(mu_);
  // One refresh at a time: a call that finds one under way waits for it
  // (or for its own ctx) and then reads the record it saved.
  while (refreshing_) TRY(core::Wait(ctx, refreshed_, lock));
  auto rec = store_.Load(bot_, app_);
  if (!rec) return core::Fail(ErrAppNotConnected);
  if (!rec->token->Expired(kRefreshSkew)) return rec->token->access_token;
  if (!rec->discovery || !rec->client) return core::Fail(ErrReconnect);

  // The exchange runs with neither this lock nor the record's held: the
  // other calls wait on the condition, each bounded by its own ctx, and
  // other readers of the record are not held up by the network.
  refreshing_ = true;
  lock.Unlock();
  auto token = refresh(ctx, *rec);
  lock.Lock();
  refreshing_ = false;
  refreshed_.NotifyAll();
  return token;
}

core::Result<std::string> Source::refresh(const core::Context& ctx, const Record& rec) const {
  mcpauth::Token fresh = TRY(Refresh(ctx, *http_, *rec.discovery, *rec.client, *rec.token));
  const std::string refreshed = rec.token->access_token;
  auto saved = store_.Update(bot_, app_, [&](Record& cur) -> core::Result<void> {
    // Keep a token that was replaced meanwhile (a new sign-in): it is newer
    // than the one this refresh started from. Everything else in the
    // record (site, trust) is kept as it now is.
    if (cur.token->access_token == refreshed) cur.token = fresh;
    return {};
  });
  if (!saved) return core::Fail(saved.error());
  return saved->token->access_token;
}

}  // namespace mcpauth
