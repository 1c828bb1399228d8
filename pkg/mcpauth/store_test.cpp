#include "pkg/mcpauth/store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/core/testing/temp_dir.h"
#include "pkg/mcp/url_guard.h"
#include "pkg/mcpauth/internal/seal.h"
#include "pkg/mcpauth/testing/scripted_server.h"

namespace mcpauth {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using testing::Reply;
using testing::ScriptedServer;
using Json = core::json::Json;
using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_ + "/connections";
    keyFile_ = root_ + "/key/oauth-seal.key";
  }

  Store store() const { return Store(dir_, keyFile_); }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::vector<std::string> entries(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static Record sample(std::string access = "at-secret-1", std::string refresh = "rt-secret-1") {
    Record r;
    r.app = "jira";
    r.discovery = Discovery{};
    r.discovery->serverUrl = "https://mcp.example/v1";
    r.client = Client{"cid", "client-secret-1", "client_secret_post", "http://127.0.0.1:5/cb"};
    r.token = Token{std::move(access), std::move(refresh), "Bearer", "read", core::Time::FromUnix(1900000000, 500)};
    r.site = Site{"s1", "Site One", ""};
    r.trustReadOnly = true;
    r.connectedAt = core::Time::FromUnix(1800000000, 0);
    return r;
  }

  core::testing::TempDir tmp_{"mcpauth-store"};
  std::string root_ = tmp_.path(), dir_, keyFile_;
};

TEST_F(StoreTest, KeysOutsideTheRulesTouchNothing) {
  const std::string bad[] = {"..", ".", ".hidden", "a b", "a/b", "", std::string(65, 'a'), "caf\xc3\xa9"};
  for (const auto& key : bad) {
    SCOPED_TRACE(key);
    Record r = sample();
    r.app = key;
    for (auto result : {store().Save("bot", r), store().Save(key, sample()), store().Delete(key, "jira"),
                        store().Delete("bot", key)}) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Text(), "invalid connection key");
    }
    auto loaded = store().Load(key, "jira");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(core::Is(loaded.error(), ErrInvalidKey));
  }
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_EQ(entries(root_), std::vector<std::string>{});
  Store disabled("", keyFile_);
  EXPECT_TRUE(core::Is(disabled.Save("bot", sample()).error(), ErrInvalidKey));
  EXPECT_TRUE(store().Save(std::string(64, 'b'), sample()).has_value());
  EXPECT_TRUE(store().Save("Bot_1.x-y", sample()).has_value());
}

TEST_F(StoreTest, SaveWritesAPrivateFileInFieldOrderWithoutAFinalLineFeed) {
  ASSERT_TRUE(store().Save("bot_a", sample()).has_value());
  const std::string path = dir_ + "/bot_a/jira.json";
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/bot_a"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(keyFile_), 0600u);
  EXPECT_EQ(modeOf(fs::path(keyFile_).parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(keyFile_), 32u);
  EXPECT_EQ(entries(dir_ + "/bot_a"), std::vector<std::string>{"jira.json"});

  std::string raw = read(path);
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.back(), '}');
  EXPECT_TRUE(raw.starts_with("{\n  \"app\": \"jira\",\n  \"discovery\": {\n    \"serverUrl\""));
  Json j = Json::parse(raw);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"app", "discovery", "client", "token", "site", "trustReadOnly", "connectedAt"}));
  EXPECT_EQ(j["token"]["expires_at"], "2030-03-17T17:46:40.0000005Z");
  EXPECT_EQ(j["connectedAt"], "2027-01-15T08:00:00Z");
  EXPECT_FALSE(j["site"].contains("url"));
  // The secrets are sealed; nothing else is.
  for (const char* secret : {"at-secret-1", "rt-secret-1", "client-secret-1"}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(internal::IsSealed(j["token"]["access_token"].get<std::string>()));
  EXPECT_TRUE(internal::IsSealed(j["client"]["client_secret"].get<std::string>()));
  EXPECT_EQ(j["client"]["client_id"], "cid");

  auto back = store().Load("bot_a", "jira");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->token->access_token, "at-secret-1");
  EXPECT_EQ(back->token->refresh_token, "rt-secret-1");
  EXPECT_EQ(back->client->client_secret, "client-secret-1");
  EXPECT_EQ(back->token->expires_at, sample().token->expires_at);
  EXPECT_EQ(back->site->name, "Site One");

  Record bare;
  bare.app = "other";
  bare.token = Token{"x", "", "", "", {}};
  ASSERT_TRUE(store().Save("bot_a", bare).has_value());
  Json b = Json::parse(read(dir_ + "/bot_a/other.json"));
  EXPECT_TRUE(b["discovery"].is_null());
  EXPECT_TRUE(b["client"].is_null());
  EXPECT_FALSE(b.contains("site"));
  EXPECT_EQ(b["trustReadOnly"], false);
  EXPECT_EQ(b["token"]["expires_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(b["connectedAt"], "0001-01-01T00:00:00Z");
}

TEST_F(StoreTest, AClearTextRecordIsReadAndSealedAtTheNextSave) {
  const std::string path = dir_ + "/bot_a/jira.json";
  write(
      path,
      R"({"app":"jira","discovery":null,"client":{"client_id":"cid","client_secret":"plain-secret","redirect_uri":"x"},)"
      R"("token":{"access_token":"plain-access","refresh_token":"plain-refresh","expires_at":"0001-01-01T00:00:00Z"},)"
      R"("trustReadOnly":false,"connectedAt":"2026-01-02T03:04:05+02:00"})");
  auto rec = store().Load("bot_a", "jira");
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  EXPECT_EQ(rec->token->access_token, "plain-access");
  EXPECT_EQ(rec->client->client_secret, "plain-secret");
  EXPECT_EQ(rec->connectedAt.Format(), "2026-01-02T01:04:05Z");

  ASSERT_TRUE(store().Save("bot_a", *rec).has_value());
  std::string raw = read(path);
  for (const char* secret : {"plain-access", "plain-refresh", "plain-secret"}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
  auto again = store().Load("bot_a", "jira");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->token->refresh_token, "plain-refresh");
}

TEST_F(StoreTest, SealedValuesOpenOnlyInTheirOwnPlaceAndWithTheUsersKey) {
  ASSERT_TRUE(store().Save("bot_a", sample()).has_value());
  const std::string path = dir_ + "/bot_a/jira.json";
  const std::string raw = read(path);
  Json j = Json::parse(raw);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<core::Result<Record>()> load;
  };
  const Case cases[] = {
      {"value moved to another field",
       [&] {
         Json k = j;
         k["token"]["refresh_token"] = j["token"]["access_token"];
         write(path, k.dump(2));
       },
       [&] { return store().Load("bot_a", "jira"); }},
      {"record copied to another bot", [&] { write(dir_ + "/bot_b/jira.json", raw); },
       [&] { return store().Load("bot_b", "jira"); }},
      {"record copied under another app name", [&] { write(dir_ + "/bot_a/confluence.json", raw); },
       [&] { return store().Load("bot_a", "confluence"); }},
      {"connections folder read with another user's key", [&] { write(path, raw); },
       [&] { return Store(dir_, root_ + "/other.key").Load("bot_a", "jira"); }},
      {"damaged seal",
       [&] {
         Json k = j;
         std::string v = k["token"]["access_token"];
         v[v.size() - 3] = v[v.size() - 3] == 'A' ? 'B' : 'A';
         k["token"]["access_token"] = v;
         write(path, k.dump(2));
       },
       [&] { return store().Load("bot_a", "jira"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto got = c.load();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(core::Is(got.error(), ErrNotConnected)) << got.error().Text();
  }
  write(path, raw);
  EXPECT_TRUE(store().Load("bot_a", "jira").has_value());
}

TEST_F(StoreTest, ABadKeyFileIsNeverReplaced) {
  write(keyFile_, "short");
  auto saved = store().Save("bot_a", sample());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Text(), "oauth sealing key " + keyFile_ + ": not a key file");
  EXPECT_EQ(read(keyFile_), "short");
  EXPECT_FALSE(fs::exists(dir_ + "/bot_a"));
}

TEST_F(StoreTest, WhatCountsAsNotConnected) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
  };
  const Case cases[] = {
      {"no file", nullptr},
      {"empty object", "{}"},
      {"null token", R"({"app":"jira","token":null})"},
      {"not JSON", "{\"app\":"},
      {"wrong type", R"({"app":"jira","token":{"access_token":5}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    if (c.content != nullptr) write(dir_ + "/bot_a/jira.json", c.content);
    auto got = store().Load("bot_a", "jira");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "not connected");
    EXPECT_TRUE(core::Is(got.error(), ErrNotConnected));
  }
  // A stray temporary file from a crash is no record.
  fs::remove_all(dir_);
  write(dir_ + "/bot_a/.conn-123abc", R"({"app":"jira","token":{"access_token":"x"}})");
  EXPECT_TRUE(core::Is(store().Load("bot_a", "jira").error(), ErrNotConnected));
  EXPECT_TRUE(store().Delete("bot_a", "jira").has_value());
  EXPECT_TRUE(store().Delete("nobody", "jira").has_value());
}

// A record file is read up to kMaxRecordBytes and no further: one byte
// more is no record of the store's, whatever it holds.
TEST_F(StoreTest, ARecordFileIsReadOnlyUpToItsBound) {
  ASSERT_TRUE(store().Save("bot_a", sample()).has_value());
  const std::string path = dir_ + "/bot_a/jira.json";
  const std::string text = read(path);
  ASSERT_LT(text.size(), kMaxRecordBytes);

  write(path, text + std::string(kMaxRecordBytes - text.size(), ' '));
  auto atBound = store().Load("bot_a", "jira");
  ASSERT_TRUE(atBound.has_value()) << atBound.error().Text();
  EXPECT_EQ(atBound->token->access_token, "at-secret-1");

  write(path, text + std::string(kMaxRecordBytes - text.size() + 1, ' '));
  auto over = store().Load("bot_a", "jira");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "connection record " + path + " is larger than 16 MiB");
  EXPECT_TRUE(core::Is(over.error(), ErrNotConnected));
}

TEST_F(StoreTest, DeleteRemovesTheRecord) {
  ASSERT_TRUE(store().Save("bot_a", sample()).has_value());
  ASSERT_TRUE(store().Delete("bot_a", "jira").has_value());
  EXPECT_TRUE(core::Is(store().Load("bot_a", "jira").error(), ErrNotConnected));
}

// A crash between a save's write and its rename leaves the record's one
// temporary: the next save takes it over, and start-up's clean-up removes
// it and those of older builds, never another file.
TEST_F(StoreTest, InterruptedSavesLeaveOneTemporaryThatIsRemoved) {
  write(dir_ + "/bot_a/jira.json.tmp", "{\"app\": \"jira\", \"tok");
  ASSERT_TRUE(store().Save("bot_a", sample()).has_value());
  EXPECT_EQ(entries(dir_ + "/bot_a"), std::vector<std::string>{"jira.json"});

  write(dir_ + "/bot_a/jira.json.tmp", "half");
  write(dir_ + "/bot_a/.torvex-write-1765970000123456789.tmp", "an older build's");
  write(dir_ + "/bot_a/notes.tmp", "someone else's");
  write(dir_ + "/bot_a/.bad key.json.tmp", "not a record's name");
  write(dir_ + "/.hidden/jira.json.tmp", "not a bot's folder");
  write(keyFile_ + ".tmp", "half a key");
  EXPECT_EQ(store().RemoveLeftovers(), 3);
  EXPECT_EQ(entries(dir_ + "/bot_a"), (std::vector<std::string>{".bad key.json.tmp", "jira.json", "notes.tmp"}));
  EXPECT_TRUE(fs::exists(dir_ + "/.hidden/jira.json.tmp"));
  EXPECT_FALSE(fs::exists(keyFile_ + ".tmp"));
  EXPECT_TRUE(store().Load("bot_a", "jira").has_value());
  EXPECT_EQ(Store("", keyFile_).RemoveLeftovers(), 0);
}

TEST_F(StoreTest, ConcurrentSavesLeaveOneWholeRecord) {
  ASSERT_TRUE(store().Save("bot_a", sample()).has_value());
  constexpr int kWriters = 8;
  constexpr int kSaves = 10;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([this, w] {
      // A store value of its own, as callers make them.
      Store s(dir_, keyFile_);
      for (int i = 0; i < kSaves; i++) {
        Record r = sample("at-" + std::to_string(w) + "-" + std::to_string(i) + std::string(4096, 'x'));
        EXPECT_TRUE(s.Save("bot_a", r).has_value());
      }
    });
  }
  std::jthread reader([this] {
    for (int i = 0; i < 100; i++) {
      auto got = store().Load("bot_a", "jira");
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    }
  });
  writers.clear();
  reader.join();
  auto last = store().Load("bot_a", "jira");
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  EXPECT_TRUE(last->token->access_token.ends_with(std::string(4096, 'x')));
  EXPECT_EQ(entries(dir_ + "/bot_a"), std::vector<std::string>{"jira.json"});
}

// A record whose token expires after `in` and whose token endpoint is s.
Record expiring(const ScriptedServer& s, std::chrono::seconds in) {
  Record r;
  r.app = "jira";
  r.discovery = Discovery{};
  r.discovery->serverUrl = s.Base() + "/mcp";
  r.discovery->server.token_endpoint = s.Base() + "/token";
  r.client = Client{"cid", "", "none", "http://127.0.0.1:5/cb"};
  r.token = Token{"old-access", "old-refresh", "Bearer", "", core::Time::Now().Add(in)};
  r.site = Site{"s1", "One", ""};
  return r;
}

TEST_F(StoreTest, SourceRefreshesWithinAMinuteOfExpiry) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> expiresIn;  // nullopt: no expiry
    bool refreshes;
  };
  const Case cases[] = {
      {"59 s left", 59s, true},
      {"already expired", -5s, true},
      {"61 s left", 61s, false},
      {"no expiry", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer s;
    // The answer has no refresh token: the old one must stay.
    s.OnJSON("POST /token", 200, R"({"access_token":"new-access","expires_in":3600})");
    Record r = expiring(s, c.expiresIn.value_or(0s));
    if (!c.expiresIn) r.token->expires_at = core::Time();
    ASSERT_TRUE(store().Save("bot_a", r).has_value());

    Source src(store(), "bot_a", "jira", mcp::SafeHTTPClient(10s));
    auto tok = src.Token(core::Context::Background());
    ASSERT_TRUE(tok.has_value()) << tok.error().Text();
    EXPECT_EQ(*tok, c.refreshes ? "new-access" : "old-access");
    EXPECT_EQ(s.Log().size(), c.refreshes ? 1u : 0u);
    auto saved = store().Load("bot_a", "jira");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->token->access_token, *tok);
    EXPECT_EQ(saved->token->refresh_token, "old-refresh");
    if (c.refreshes) {
      EXPECT_FALSE(saved->token->Expired(60s));
      // The next call uses the saved token without asking again.
      EXPECT_EQ(src.Token(core::Context::Background()).value_or(""), "new-access");
      EXPECT_EQ(s.Log().size(), 1u);
    }
  }
}

TEST_F(StoreTest, SourceFailures) {
  ScriptedServer s;
  s.OnJSON("POST /token", 400, R"({"error":"invalid_grant","error_description":"revoked"})");
  Source src(store(), "bot_a", "jira", mcp::SafeHTTPClient(10s));

  auto missing = src.Token(core::Context::Background());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "mcp app is not connected");
  EXPECT_TRUE(core::Is(missing.error(), ErrAppNotConnected));

  Record r = expiring(s, 10s);
  ASSERT_TRUE(store().Save("bot_a", r).has_value());
  auto refused = src.Token(core::Context::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "token request: invalid_grant revoked");
  EXPECT_EQ(store().Load("bot_a", "jira")->token->access_token, "old-access");

  Record noRefresh = expiring(s, 10s);
  noRefresh.token->refresh_token.clear();
  ASSERT_TRUE(store().Save("bot_a", noRefresh).has_value());
  EXPECT_EQ(src.Token(core::Context::Background()).error().Text(), "no refresh token; reconnect");

  Record noClient = expiring(s, 10s);
  noClient.client.reset();
  ASSERT_TRUE(store().Save("bot_a", noClient).has_value());
  auto reconnect = src.Token(core::Context::Background());
  ASSERT_FALSE(reconnect.has_value());
  EXPECT_TRUE(core::Is(reconnect.error(), ErrReconnect));
  EXPECT_EQ(s.Log().size(), 1u);  // only the refused refresh reached the server
}

// HeldTokenEndpoint answers the server's token requests with answer, each
// only once the test lets it go, so that a test acts while a refresh is on
// the wire.
class HeldTokenEndpoint {
 public:
  HeldTokenEndpoint(ScriptedServer& s, std::string answer) {
    s.On("POST /token", [this, answer = std::move(answer)](const http::Request&) {
      std::unique_lock lock(mu_);
      arrived_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 30s, [&] { return released_; });
      return Reply{200, answer, {}};
    });
  }
  // Arrived waits until a request is held; false after 10 s without one.
  bool Arrived() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return arrived_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false, released_ = false;  // guarded by mu_
};

TEST_F(StoreTest, ARefreshAndASiteChangeKeepEachOthersWrite) {
  ScriptedServer s;
  HeldTokenEndpoint token(s, R"({"access_token":"new-access","refresh_token":"new-refresh","expires_in":3600})");
  ASSERT_TRUE(store().Save("bot_a", expiring(s, 5s)).has_value());

  Source src(store(), "bot_a", "jira", mcp::SafeHTTPClient(10s));
  std::optional<core::Result<std::string>> got;
  std::jthread refresher([&] { got = src.Token(core::Context::Background()); });
  ASSERT_TRUE(token.Arrived());
  // While the refresh is on the wire, the operator picks another site.
  auto changed = store().Update("bot_a", "jira", [](Record& r) -> core::Result<void> {
    r.site = Site{"s2", "Two", "https://two.example"};
    r.trustReadOnly = true;
    return {};
  });
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();
  token.Release();
  refresher.join();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, "new-access");
  auto final = store().Load("bot_a", "jira");
  ASSERT_TRUE(final.has_value());
  EXPECT_EQ(final->token->access_token, "new-access");
  EXPECT_EQ(final->token->refresh_token, "new-refresh");
  EXPECT_EQ(final->site->id, "s2");
  EXPECT_TRUE(final->trustReadOnly);
}

// While one call's refresh is on the wire, another call waits for it only as
// long as its own context allows, and a call that waits it out reads the
// refreshed token: one exchange in all.
TEST_F(StoreTest, ACallThatFindsARefreshUnderWayWaitsForItWithinItsContext) {
  ScriptedServer s;
  HeldTokenEndpoint token(s, R"({"access_token":"new-access","expires_in":3600})");
  ASSERT_TRUE(store().Save("bot_a", expiring(s, 5s)).has_value());
  Source src(store(), "bot_a", "jira", mcp::SafeHTTPClient(40s));

  auto first = std::async(std::launch::async, [&] { return src.Token(core::Context::Background()); });
  ASSERT_TRUE(token.Arrived());
  auto patient = std::async(std::launch::async, [&] { return src.Token(core::Context::Background()); });
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 50ms);
  auto hurried = std::async(std::launch::async, [&, ctx] { return src.Token(ctx); });
  // Were the exchange made under the lock, the hurried call would wait for
  // the server, which waits for this test.
  bool hurriedReturned = hurried.wait_for(10s) == std::future_status::ready;
  token.Release();
  ASSERT_TRUE(hurriedReturned) << "a call with a 50 ms deadline waited for another call's exchange";
  auto late = hurried.get();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(core::Is(late.error(), core::ErrDeadlineExceeded)) << late.error().Text();
  cancel();

  auto got = first.get();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "new-access");
  auto waited = patient.get();
  ASSERT_TRUE(waited.has_value()) << waited.error().Text();
  EXPECT_EQ(*waited, "new-access");
  EXPECT_EQ(s.Log().size(), 1u);
}

}  // namespace
}  // namespace mcpauth
