#pragma once
// The OAuth connection store: one JSON file per bot and app,
// <dir>/<bot>/<app>.json (folders 0700, files 0600), holding the
// discovery, the client registration and the tokens of one connection;
// and Source, the token source of an authorised MCP HTTP transport, which
// refreshes the access token shortly before it expires and writes the
// refreshed record back.
//
// Secrets at rest (access_token, refresh_token, client_secret) are sealed
// with AES-256-GCM under a per-user key kept outside the connections
// folder, bound to their bot, app and field. A value written in the clear
// by an earlier writer is read as it is and sealed at the next save.
//
// Threads: every operation on one record path holds that path's one lock
// of the process from start to end, whichever Store value it goes
// through, so saves, loads and read-modify-writes (Update) of one record
// never interleave in this process. Between processes the rename keeps
// each file whole: a reader sees the old record or the new one.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/core/time.h"
#include "pkg/mcp/transport.h"
#include "pkg/mcpauth/oauth.h"

namespace mcpauth {

// "invalid connection key": an empty store folder, or a bot or app key that
// is not 1 to 64 of [A-Za-z0-9_.-] or begins with ".". Nothing is touched.
inline const core::Error ErrInvalidKey = core::NewSentinel("invalid connection key");
// No record file, one that does not read as a record (a sealed value that
// does not open included), or a record without a token.
inline const core::Error ErrNotConnected = core::NewSentinel("not connected");
// Source::Token's error for every failure to load the record.
inline const core::Error ErrAppNotConnected = core::NewSentinel("mcp app is not connected");
// Source::Token's error for a record that is due for a refresh but lacks
// the discovery or the client registration a refresh needs.
inline const core::Error ErrReconnect =
    core::NewSentinel("oauth connection has no discovery or client registration; reconnect");

// Site is the remote site the operator picked.
struct Site {
  std::string id;
  std::string name;
  std::string url;  // omitted when empty
};

// Record is one connection; its members in file order.
struct Record {
  std::string app;  // also names the file
  std::optional<Discovery> discovery;
  std::optional<Client> client;
  std::optional<Token> token;  // none: not connected
  std::optional<Site> site;    // omitted when absent
  bool trustReadOnly = false;  // always written
  core::Time connectedAt;      // always written, UTC
};

constexpr auto JsonFields(const Site*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  return std::make_tuple(Field("id", &Site::id), Field("name", &Site::name), OmitEmpty("url", &Site::url));
}
constexpr auto JsonFields(const Record*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using R = Record;
  return std::make_tuple(Field("app", &R::app), Field("discovery", &R::discovery), Field("client", &R::client),
                         Field("token", &R::token), OmitEmpty("site", &R::site),
                         Field("trustReadOnly", &R::trustReadOnly), Field("connectedAt", &R::connectedAt));
}

// The most of a record file that is read. The store writes records from
// answers of at most 1 MiB each (registration, tokens, metadata), sealed
// values a third longer: a larger file is not one it wrote, and is not
// read past this bound.
inline constexpr size_t kMaxRecordBytes = 16u << 20;

class Store {
 public:
  // dir "" disables the store (every operation fails with ErrInvalidKey).
  // keyFile is where the per-user sealing key lives; "" means the default
  // per-user location (under $XDG_DATA_HOME, else ~/.local/share), which
  // must lie outside dir. No I/O.
  explicit Store(std::string dir, std::string keyFile = "");

  const std::string& Dir() const { return dir_; }

  // Load returns the record of bot and app. Errors: ErrInvalidKey;
  // ErrNotConnected; a record file over kMaxRecordBytes, "connection
  // record <path> is larger than 16 MiB" (wrapping ErrNotConnected);
  // another read failure unchanged ("open <path>: ...").
  core::Result<Record> Load(std::string_view bot, std::string_view app) const;

  // Save writes rec under rec.app, atomically and durably (the workspace
  // package's replace: the record's one temporary "<app>.json.tmp" in the
  // same folder, flushed, renamed over the record, folder flushed), never
  // through a link.
  // Creates <dir> and <dir>/<bot> (0700) as needed. Errors:
  // ErrInvalidKey, or the failing step's error unchanged; the old record
  // then stays as it was and no temporary file is left.
  core::Result<void> Save(std::string_view bot, const Record& rec) const;

  // Delete removes the record; one that does not exist is no error.
  core::Result<void> Delete(std::string_view bot, std::string_view app) const;

  // RemoveLeftovers removes what interrupted saves left: each record's
  // temporary "<app>.json.tmp" in the bots' folders, those of older builds
  // there, and the sealing key's "<key>.tmp" beside it. A temporary that a
  // save (of this process or another) holds stays, and so does every other
  // file. Gives how many it removed. For start-up; touches only the disk.
  int RemoveLeftovers() const;

  // Update loads the record, lets change alter it and saves it, all under
  // the record's lock, so that concurrent read-modify-writes of one record
  // (a token refresh, a change of site) never lose each other's write. The
  // record's app stays app. Returns the saved record; Load's errors, the
  // change's error (nothing saved) or Save's.
  core::Result<Record> Update(std::string_view bot, std::string_view app,
                              const std::function<core::Result<void>(Record&)>& change) const;

 private:
  core::Result<std::string> pathOf(std::string_view bot, std::string_view app) const;
  // Both need the record's lock (workspace::PathLock of pathOf) held.
  core::Result<Record> loadLocked(std::string_view bot, std::string_view app) const;
  core::Result<void> saveLocked(std::string_view bot, const Record& rec) const;

  const std::string dir_;
  const std::string keyFile_;
};

// Source gives an authorised MCP HTTP transport the access token of one
// connection. The requests of one MCP session cause at most one refresh at
// a time: a Token call that finds a refresh under way waits for it, for as
// long as its own ctx allows, and no lock is held across the exchange.
class Source final : public mcp::TokenSource {
 public:
  // No I/O. http is the client for refreshes (mcp::SafeHTTPClient).
  Source(Store store, std::string bot, std::string app, std::shared_ptr<const HTTPClient> http);

  // Token returns the access token, refreshed first when it expires within
  // 60 s (a token without expiry never is), the refreshed record saved
  // back. Errors: ErrAppNotConnected for any failure to load the record;
  // ErrReconnect; Refresh's error unchanged ("no refresh token;
  // reconnect", the token endpoint's OAuth error); the save's error
  // unchanged (the new token is then not used). A failed refresh leaves
  // the record as it was.
  core::Result<std::string> Token(const core::Context& ctx) override EXCLUDES(mu_);

 private:
  // The exchange and the save of its token, with no lock of ours held.
  core::Result<std::string> refresh(const core::Context& ctx, const Record& rec) const EXCLUDES(mu_);

  const Store store_;
  const std::string bot_;
  const std::string app_;
  const std::shared_ptr<const HTTPClient> http_;
  core::Mutex mu_;
  bool refreshing_ GUARDED_BY(mu_) = false;  // a Token call is on the wire
  core::CondVar refreshed_;                  // signalled when it is not
};

}  // namespace mcpauth
