// The issues rail's connection side: status, connect, the OAuth callback
// page, the site list and choice, the trust switch, disconnect, the cached
// MCP session, the approval gate, the call wrapper and the failure mapping.

#include "pkg/studio/jira.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "pkg/approvals/ask.h"
#include "pkg/core/gotext.h"
#include "pkg/core/ids.h"
#include "pkg/core/log.h"
#include "pkg/mcp/http_transport.h"
#include "pkg/mcp/url_guard.h"
#include "pkg/models/models.h"
#include "pkg/platform/hostport.h"
#include "pkg/platform/http_client.h"

namespace studio {

using core::json::Json;
using namespace std::chrono_literals;

namespace {

namespace http = platform::http;

constexpr const char* kApp = "jira";
constexpr size_t kBodyLimit = 4096;
// How long a started sign-in may wait for its callback. Both the sweep in handleJiraConnect and
// the check in handleJiraCallback compare with ">", so an entry exactly ten minutes old still
// counts.
constexpr auto kPendingLife = 10min;
constexpr auto kConnectLimit = 30s;
constexpr auto kExchangeLimit = 30s;
constexpr auto kRevokeLimit = 15s;
constexpr auto kOAuthHTTP = 20s;
constexpr auto kTransportHTTP = 30s;
constexpr auto kTokenHTTP = 20s;
// Covers one call from opening the session to the tool's answer, the wait for approval included.
// An approval that takes its full 120 s leaves at most 30 s for opening the session and calling
// the tool together, so raise this along with kApprovalWait.
constexpr auto kCallLimit = 150s;
constexpr auto kApprovalWait = 120s;
constexpr size_t kErrorTextLimit = 300;

// The scopes worth asking for, in the order they are requested. WishedScopes keeps only those the
// server says it supports, so an entry here is a wish and its absence on the server is no error.
const std::vector<std::string>& scopeWishList() {
  static const std::vector<std::string> wish = {"read:me", "read:account", "read:jira:agent-interface",
                                                "search:jira:agent-interface", "offline_access"};
  return wish;
}

// The kinds that the trust switch lets through without a question. A kind not named here still
// goes through the approval gate when trust is on, so add one only if its tool changes nothing in
// Jira.
bool isReadOnlyKind(std::string_view kind) {
  return kind == "sites" || kind == "me" || kind == "search" || kind == "get";
}

// The callback page: one template of the program, checked once at start.
constexpr std::string_view kPageTemplate = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{title}} · Code Torvex</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#07111f;color:#eef4ff;font:16px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.card{max-width:460px;margin:24px;padding:28px 30px;border-radius:16px;background:#0d1b30;border:1px solid #1e3352}
h1{font-size:20px;margin:0 0 12px}
h1.ok{color:#20d7a0}
h1.bad{color:#ff647c}
p{color:#c9d6ea;margin:0 0 10px}
</style>
</head>
<body>
<main class="card">
<h1 class="{{class}}">{{title}}</h1>
<p>{{text}}</p>
<p>You can close this tab and return to Code Torvex.</p>
</main>
</body>
</html>
)";

// A parsed template: literal pieces and, between them, the names filled in.
struct PagePiece {
  std::string literal;
  // Each piece is written as its literal followed by the value for this name. The template has
  // four placeholders, which gives five pieces, the last with no name.
  std::string name;  // "" after the last literal
};

// Splits the template on its double braces, once, on first use; later calls share the same pieces.
// The single braces of the style sheet stay literal text. An unclosed placeholder or a name other
// than title, text or class aborts the program, so a new placeholder needs its name added here and
// its value in CallbackPage.
const std::vector<PagePiece>& pageTemplate() {
  static const std::vector<PagePiece> pieces = [] {
    std::vector<PagePiece> out;
    std::string_view rest = kPageTemplate;
    for (;;) {
      size_t open = rest.find("{{");
      if (open == std::string_view::npos) {
        out.push_back({std::string(rest), ""});
        break;
      }
      size_t close = rest.find("}}", open);
      // Without a closing pair the length is taken as 0, so nothing is computed from npos; the
      // next check then aborts.
      std::string name(rest.substr(open + 2, close == std::string_view::npos ? 0 : close - open - 2));
      if (close == std::string_view::npos || (name != "title" && name != "text" && name != "class")) {
        core::Log("[ide] callback page template does not parse");
        std::abort();
      }
      out.push_back({std::string(rest.substr(0, open)), name});
      rest.remove_prefix(close + 2);
    }
    return out;
  }();
  return pieces;
}

// Answers the browser tab that comes back from the sign-in. The headers have to be set before
// WriteHeader. The address of this page carries the sign-in code and state, hence no referrer and
// no caching, and the policy allows nothing but the page's own inline style.
void callbackPage(http::ResponseWriter& w, int status, bool ok, std::string_view title, std::string_view text) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
                 "frame-ancestors 'none'");
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(internal::CallbackPage(ok, title, text));
}

// textOf joins the text of every "text" content item.
std::string textOf(const mcp::CallToolResult& res) {
  std::string out;
  for (const auto& c : res.content) {
    if (c.type == "text") out += c.text;
  }
  return out;
}

// Picks a readable message out of a failed tool's answer. A JSON object gives its first non-empty
// string of "error", then "message": {"error":"","message":"no access"} yields "no access".
// Anything else is shown as it came, cut to its first 300 bytes and then trimmed.
std::string toolErrorText(const std::string& text) {
  if (auto j = core::json::Parse(text); j && j->is_object()) {
    for (const char* key : {"error", "message"}) {
      if (auto it = j->find(key); it != j->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        return it->get<std::string>();
      }
    }
  }
  return std::string(core::TrimSpace(std::string_view(text).substr(0, kErrorTextLimit)));
}

}  // namespace

// ---- pure helpers ----

std::vector<std::string> internal::WishedScopes(const std::vector<std::string>& supported) {
  // Walks the wish list rather than the server's list, so the result keeps the wish list's order
  // and has no duplicates however the server lists its scopes. An empty server list gives an empty
  // result.
  std::vector<std::string> out;
  for (const auto& s : scopeWishList()) {
    if (std::find(supported.begin(), supported.end(), s) != supported.end()) out.push_back(s);
  }
  return out;
}

core::Result<std::string> internal::RedirectURI(std::string_view hostHeader, std::string_view listenAddr) {
  auto split = platform::SplitHostPort(hostHeader);
  if (!split || !platform::ParsePort(split->port) || !http::IsLoopbackHost(split->host) || listenAddr.empty()) {
    return core::Failf("Connect Jira only runs from the local app (loopback address)");
  }
  return fmt::format("http://{}/oauth/jira/callback", listenAddr);
}

// The host without its port, and "" for a URL that does not parse.
std::string internal::HostOf(std::string_view url) {
  auto u = http::ParseURL(url);
  return u ? u->host : "";
}

std::string internal::HostOnly(std::string_view url) {
  auto u = http::ParseURL(url);
  if (!u || u->host.empty()) return std::string(url);
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  return u->port.empty() ? host : host + ":" + u->port;
}

// Tells a network failure from an answer the server gave. Beyond the deadline error it has only
// message texts to go by, so it looks for known phrases in the error and in each of its causes;
// rewording those messages elsewhere changes what jiraErr reports.
bool internal::IsUnreachable(const core::Error& err) {
  if (core::Is(err, core::ErrDeadlineExceeded)) return true;
  for (const core::Error* e = &err; e != nullptr; e = e->Cause()) {
    const std::string& t = e->Text();
    for (std::string_view mark : {"dial tcp", "connection refused", "no such host", "i/o timeout", "Client.Timeout"}) {
      if (t.find(mark) != std::string::npos) return true;
    }
  }
  return false;
}

// Title and text are escaped because they can hold text from outside, such as the "error"
// parameter of the callback. The class is one of two fixed words and needs no escaping.
std::string internal::CallbackPage(bool ok, std::string_view title, std::string_view text) {
  std::string out;
  for (const auto& piece : pageTemplate()) {
    out += piece.literal;
    if (piece.name == "title") out += http::HTMLEscape(title);
    if (piece.name == "text") out += http::HTMLEscape(text);
    if (piece.name == "class") out += ok ? "ok" : "bad";
  }
  return out;
}

// ---- the rail ----

JiraRail::JiraRail(JiraConfig cfg) : cfg_(std::move(cfg)) {
  // The template is a constant of the program; check it before the first page.
  (void)pageTemplate();
}

// The client is taken out under the lock and closed after it, as in resetJiraConn, because closing
// sends a request.
JiraRail::~JiraRail() {
  std::shared_ptr<mcp::Client> conn;
  {
    core::MutexLock lock(mu_);
    conn = std::move(conn_);
  }
  if (conn) (void)conn->Close();
}

void JiraRail::Register(http::ServeMux& mux) {
  // Turns a member function into a handler. The handler keeps the plain this pointer, so the rail
  // has to outlive the mux it is registered on.
  auto bind = [this](void (JiraRail::*h)(ResponseWriter&, Request&)) {
    return [this, h](ResponseWriter& w, Request& r) { (this->*h)(w, r); };
  };
  mux.Handle("GET /api/studio/jira", bind(&JiraRail::handleJiraStatus));
  mux.Handle("POST /api/studio/jira/connect", bind(&JiraRail::handleJiraConnect));
  mux.Handle("GET /oauth/jira/callback", bind(&JiraRail::handleJiraCallback));
  mux.Handle("GET /api/studio/jira/sites", bind(&JiraRail::handleJiraSites));
  mux.Handle("POST /api/studio/jira/site", bind(&JiraRail::handleJiraSite));
  mux.Handle("POST /api/studio/jira/trust", bind(&JiraRail::handleJiraTrust));
  mux.Handle("POST /api/studio/jira/disconnect", bind(&JiraRail::handleJiraDisconnect));
  mux.Handle("GET /api/studio/jira/issues", bind(&JiraRail::handleJiraIssues));
  mux.Handle("GET /api/studio/jira/issues/{key}", bind(&JiraRail::handleJiraIssue));
}

std::string JiraRail::jiraURL() const { return cfg_.MCPURL.empty() ? std::string(kDefaultJiraMCPURL) : cfg_.MCPURL; }

// The key under which the connection record is stored: the id of the first bot in the reporter's
// store, or "operator" when there is no store, the listing fails, the list is empty or that id is
// empty. It is worked out anew on each call, so a step that must stay with one record has to keep
// the key it started with, as Pending does.
std::string JiraRail::botKey(const core::Context& ctx) const {
  if (cfg_.Out->Report().Store() != nullptr) {
    if (auto bots = cfg_.Out->Report().Store()->ListBots(ctx); bots && !bots->empty() && !bots->front().id.empty()) {
      return bots->front().id;
    }
  }
  return "operator";
}

mcpauth::Store JiraRail::store() const { return mcpauth::Store(cfg_.ConnectionsDir); }

core::Result<mcpauth::Record> JiraRail::loadRecord(const core::Context& ctx) const {
  auto rec = store().Load(botKey(ctx), kApp);
  // Without a connections folder there is nothing to be connected with.
  if (!rec && core::Is(rec.error(), mcpauth::ErrInvalidKey)) return core::Fail(mcpauth::ErrNotConnected);
  return rec;
}

// Builds the answer of the status route, and of the site and trust routes after a change. A record
// that cannot be loaded, for whatever reason, is shown as not connected with trust off. The site
// and scopes members are left out when there is nothing to put in them, while "enabled" says
// whether a connections folder is configured at all.
Json JiraRail::jiraStatus(const core::Context& ctx) const {
  Json out = Json::object();
  const std::string url = jiraURL();
  out["server"] = http::ParseURL(url) ? internal::HostOnly(url) : "";
  out["connected"] = false;
  auto rec = store().Load(botKey(ctx), kApp);
  if (rec) {
    out["connected"] = true;
    if (rec->site) out["site"] = core::json::Encode(*rec->site);
  }
  out["trustReadOnly"] = rec ? rec->trustReadOnly : false;
  out["readOnlyTools"] = internal::ReadOnlyTools();
  if (rec) {
    out["connectedAt"] = rec->connectedAt.Format();
    if (rec->token && !rec->token->scope.empty()) out["scopes"] = rec->token->scope;
  }
  out["enabled"] = !cfg_.ConnectionsDir.empty();
  return out;
}

void JiraRail::handleJiraStatus(ResponseWriter& w, Request& r) { http::WriteJSON(w, 200, jiraStatus(r.ctx)); }

// First half of the sign-in: discovers the authorization server, registers a client for this
// redirect address and remembers everything the callback will need under a random state. Nothing
// is written to the connection store here; that happens in handleJiraCallback once the code is
// exchanged.
void JiraRail::handleJiraConnect(ResponseWriter& w, Request& r) {
  if (cfg_.ConnectionsDir.empty()) return http::WriteJSONError(w, 503, "connections are disabled on this daemon");
  // The body is optional here: one that is missing, too large, not JSON or without a boolean
  // trustReadOnly leaves trust off, and the sign-in goes ahead.
  bool trust = false;
  if (r.ReadBody(kBodyLimit)) {
    if (auto body = core::json::Parse(r.body); body && body->is_object()) {
      if (auto t = body->find("trustReadOnly"); t != body->end() && t->is_boolean()) trust = t->get<bool>();
    }
  }
  auto redirect = internal::RedirectURI(r.host, cfg_.ListenAddr);
  if (!redirect) return http::WriteJSONError(w, 400, redirect.error().Text());

  auto [ctx, cancel] = core::WithTimeout(r.ctx, kConnectLimit);
  auto oauthHTTP = mcp::SafeHTTPClient(kOAuthHTTP);
  auto disc = mcpauth::Discover(ctx, *oauthHTTP, jiraURL());
  if (!disc) {
    cancel();
    return http::WriteJSONError(w, 502, "Couldn't reach Atlassian's sign-in: " + disc.error().Text());
  }
  auto client = mcpauth::Register(ctx, *oauthHTTP, *disc, *redirect, "Code Torvex");
  // The time limit spans discovery and registration together and is released before the result is
  // looked at, so that both outcomes are covered.
  cancel();
  if (!client) {
    return http::WriteJSONError(w, 502, "Atlassian refused to register Code Torvex: " + client.error().Text());
  }
  auto [verifier, challenge] = mcpauth::PKCE();
  const std::string state = mcpauth::RandomString(24);
  const std::string bot = botKey(r.ctx);
  {
    core::MutexLock lock(mu_);
    const core::Time now = core::Time::Now();
    // Abandoned sign-ins have no timer of their own; each new connect sweeps out the expired ones.
    std::erase_if(pending_, [&](const auto& entry) { return now.Sub(entry.second.at) > kPendingLife; });
    // The verifier stays here and only its challenge goes into the sign-in address, so the
    // exchange works only with this entry. The bot is kept as well, so that the record is saved
    // under the key that was current when the sign-in began.
    pending_[state] = Pending{verifier, *disc, *client, trust, bot, now};
  }
  cfg_.Out->Audit(r, "aud", "jira.connect.started",
                  fmt::format("started connecting Jira (sign-in at {})", internal::HostOnly(disc->server.issuer)));
  const std::vector<std::string> scopes = internal::WishedScopes(disc->resource.scopes_supported);
  Json out = Json::object();
  out["authUrl"] = mcpauth::AuthURL(*disc, *client, state, challenge, scopes);
  out["authHost"] = internal::HostOf(disc->server.authorization_endpoint);
  http::WriteJSON(w, 200, out);
}

// Second half of the sign-in. The state is checked before any other parameter, so a request
// without a pending entry gets the expired page and neither sends an event nor starts an exchange.
// The entry is used up even when the exchange or the save then fails, and the person has to start
// again from Connect.
void JiraRail::handleJiraCallback(ResponseWriter& w, Request& r) {
  const http::Values query = r.Query();
  std::optional<Pending> p;
  {
    core::MutexLock lock(mu_);
    // Single use: the entry goes whether or not it is still valid.
    if (auto it = pending_.find(http::FirstValue(query, "state")); it != pending_.end()) {
      p = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!p || core::Time::Now().Sub(p->at) > kPendingLife) {
    return callbackPage(w, 400, false, "This sign-in link has expired",
                        "Start again from Connect Jira in Code Torvex.");
  }
  // The person or the server refused the sign-in. That is a normal end of the flow, so the page
  // answers 200, and no record is touched: an earlier connection stays as it was.
  if (std::string error = http::FirstValue(query, "error"); !error.empty()) {
    Json payload = Json::object();
    payload["error"] = error;
    cfg_.Out->Event("studio.jira.changed", "connect cancelled", payload);
    return callbackPage(w, 200, false, "Jira wasn't connected",
                        "Atlassian returned: " + error + ". Nothing was saved.");
  }
  auto [ctx, cancel] = core::WithTimeout(r.ctx, kExchangeLimit);
  auto token = mcpauth::Exchange(ctx, *mcp::SafeHTTPClient(kOAuthHTTP), p->disc, p->client,
                                 http::FirstValue(query, "code"), p->verifier);
  cancel();
  if (!token) return callbackPage(w, 502, false, "Jira wasn't connected", token.error().Text());

  // The new record has no site. If the account can see exactly one, the next site listing fills it
  // in; otherwise the person chooses.
  mcpauth::Record rec;
  rec.app = kApp;
  rec.discovery = p->disc;
  rec.client = p->client;
  rec.token = std::move(*token);
  rec.trustReadOnly = p->trust;
  rec.connectedAt = core::Time::Now();
  if (auto saved = store().Save(p->bot, rec); !saved) {
    return callbackPage(w, 500, false, "Jira wasn't connected", "Couldn't save the connection on this machine.");
  }
  // Only after the save: the next call then loads the new record and opens a client for it,
  // instead of carrying on with the cached one of the earlier connection.
  resetJiraConn();
  cfg_.Out->Audit(r, "aud", "jira.connected",
                  fmt::format("connected Jira (signed in at {})", internal::HostOnly(p->disc.server.issuer)));
  cfg_.Out->Event("studio.jira.changed", "connected", std::nullopt);
  callbackPage(w, 200, true, "Jira is connected",
               "Code Torvex can now read the Jira issues you can see. Reads still follow your approval settings.");
}

// Forgets the cached client along with what was learned through it, the tool names and the site
// list. The stored record is not touched, so the next call opens a new session from it. Call it
// without holding mu_, which it takes itself.
void JiraRail::resetJiraConn() {
  std::shared_ptr<mcp::Client> conn;
  {
    core::MutexLock lock(mu_);
    conn = std::move(conn_);
    conn_.reset();
    connKey_.clear();
    tools_.clear();
    sites_.clear();
  }
  // Closing ends the server's session with a request: never under mu_.
  if (conn) (void)conn->Close();
}

// Gives the cached client if it belongs to the current connection, else opens a new one. The
// record is read from the store on each call, so a changed site or trust setting takes effect at
// once even when the client is reused. Fails with ErrNotConnected when there is no record or it
// has no discovery.
core::Result<JiraRail::Session> JiraRail::jiraSession(const core::Context& ctx) {
  const std::string bot = botKey(ctx);
  auto rec = store().Load(bot, kApp);
  if (!rec || !rec->discovery) return core::Fail(mcpauth::ErrNotConnected);
  // The key changes with the bot and with each new sign-in, but not when the site or trust
  // changes, so those edits do not force a new session.
  const std::string key = bot + "|" + rec->connectedAt.Format();
  {
    core::UniqueLock lock(mu_);
    // One opening at a time; the others wait for it and share its client.
    while (opening_) TRY(core::Wait(ctx, opened_, lock));
    if (conn_ && connKey_ == key) return Session{conn_, tools_, std::move(*rec)};
    // From here until opening_ is cleared below there must be no early return: the waiters would
    // stay blocked until their own contexts end. That is why the errors of the opening are kept in
    // init and listed rather than passed on with TRY.
    opening_ = true;
  }
  auto source = std::make_shared<mcpauth::Source>(store(), bot, kApp, mcp::SafeHTTPClient(kTokenHTTP));
  auto client = std::make_shared<mcp::Client>(
      mcp::NewAuthHTTPTransport(rec->discovery->serverUrl, mcp::SafeHTTPClient(kTransportHTTP), std::move(source)),
      kApp);
  client->RequestProtocolVersion("2025-06-18");
  core::Result<std::vector<mcp::Tool>> listed = core::Fail(core::Error("not initialized"));
  auto init = client->Initialize(ctx);
  if (init) listed = client->ListTools(ctx);

  std::shared_ptr<mcp::Client> old;
  std::map<std::string, std::string> tools;
  {
    core::MutexLock lock(mu_);
    // Cleared and announced on failure too. A waiter then finds no matching client and makes its
    // own attempt, again one at a time.
    opening_ = false;
    opened_.NotifyAll();
    if (init && listed) {
      tools = internal::ToolMap(*listed);
      old = std::exchange(conn_, client);
      connKey_ = key;
      tools_ = tools;
      // An old client here means that its key differed, since a matching one would have been
      // returned above. The cached sites may then belong to another account.
      if (old) sites_.clear();
    }
  }
  if (!init || !listed) {
    (void)client->Close();
    return core::Fail(!init ? init.error() : listed.error());
  }
  if (old) (void)old->Close();
  return Session{std::move(client), std::move(tools), std::move(*rec)};
}

// Files the approval request for one call and returns; the answer arrives later through decided.
// An error means the request could not be made. The tool is named with the prefix "mcp:jira/", and
// the person gets two minutes to answer.
core::Result<void> JiraRail::gateJira(const Request& r, const core::Context& ctx, const std::string& tool,
                                      const std::string& summary, const std::string& what,
                                      std::function<void(approvals::Answer)> decided) {
  models::ApprovalRequest req;
  req.requestId = fmt::format("mcp_jira_{}", core::UniqueNanos());
  req.botId = botKey(ctx);
  req.requestType = "permission";
  req.tool = "mcp:jira/" + tool;
  req.summary = summary;
  req.command = models::ShellCommand{summary, ""};
  req.createdAt = core::Time::Now();
  approvals::AskOptions opts;
  opts.timeout = kApprovalWait;
  // The rail announces the request itself, after its audit entry.
  opts.registered = [&](const models::ApprovalRequest& registered) {
    cfg_.Out->Audit(r, "aud", "jira.call.requested", "asked to " + what);
    Json payload = Json::object();
    payload["requestId"] = registered.requestId;
    cfg_.Out->Event("request.opened", "asked to " + what, payload);
  };
  return approvals::AskThen(ctx, *cfg_.Approvals, req, opts, std::move(decided));
}

// Records the person's answer and turns it into the gate result that callJira's run expects.
// Whatever is not an approval counts as a refusal and ends as ErrDeclined, which jiraErr answers
// with 403.
core::Result<void> JiraRail::gateDecided(const Request& r, const approvals::Answer& answer, const std::string& summary,
                                         const std::string& what) {
  cfg_.Out->Event("request.resolved", summary, std::nullopt);
  if (answer.Approved()) {
    cfg_.Out->Audit(r, "aud", "jira.call.approved", "approved: " + what);
    return {};
  }
  cfg_.Out->Audit(r, "aud", "jira.call.denied", "declined: " + what);
  return core::Fail(ErrDeclined);
}

// The path of every Jira tool call: open the session, look up the tool for this kind, pass the
// approval gate, call the tool, decode its text, and hand the outcome to then. Failures take the
// same way, so then writes the response in each case and callers check its result first. It may
// run after this function has returned, so decode and then must not hold references to the
// caller's locals.
void JiraRail::callJira(ResponseWriter& w, Request& r, std::string_view kind, const std::string& verb, const Json& args,
                        Decode decode, Called then) {
  // What the call holds from its start to its answer.
  struct Call {
    std::pair<core::Context, core::CancelFunc> ctx;
    Session session;
    std::string tool;
    std::string kind;
  };
  // Shared, because a parked call goes on after this function's frame is gone. It keeps the client
  // and the context alive until the answer is written.
  auto call = std::make_shared<Call>();
  call->ctx = core::WithTimeout(r.ctx, kCallLimit);
  call->kind = std::string(kind);
  // For failures before the gate: ends the context, then answers. From run onwards, run does both
  // itself.
  auto fail = [&](core::Error err, std::optional<mcpauth::Record> rec) {
    call->ctx.second();
    then(w, r, core::Fail(std::move(err)), std::move(rec));
  };
  auto session = jiraSession(call->ctx.first);
  if (!session) return fail(session.error(), std::nullopt);
  call->session = std::move(*session);
  auto tool = call->session.tools.find(call->kind);
  if (tool == call->session.tools.end()) {
    return fail(core::Errorf("this Jira connection doesn't offer a {} tool", kind), call->session.rec);
  }
  call->tool = tool->second;

  // The call itself, once it may go ahead.
  auto run = [this, call, args, decode = std::move(decode), then](ResponseWriter& out, Request& req,
                                                                  core::Result<void> gate) {
    auto result = [&]() -> core::Result<void> {
      // A refused gate is passed in rather than handled by the caller, so that it too ends the
      // context and reaches then.
      TRY(gate);
      auto called =
          call->session.client->CallTool(call->ctx.first, call->tool, mcp::RawMessage{core::json::ToWire(args)});
      if (!called) {
        // The call itself failed, so the cached session may be dead; dropping it makes the next
        // call open a new one. An answer marked isError came over a working session and keeps it.
        resetJiraConn();
        return core::Fail(called.error());
      }
      const std::string text = textOf(*called);
      if (called->isError) return core::Fail(core::Error(toolErrorText(text)));
      if (!decode(text)) return core::Failf("unexpected {} response from Jira", call->kind);
      return {};
    }();
    // The call's limit ends here, so then has to work with the request's own context, as
    // sitesListed does.
    call->ctx.second();
    then(out, req, std::move(result), call->session.rec);
  };
  const mcpauth::Record& rec = call->session.rec;
  if (rec.trustReadOnly && isReadOnlyKind(kind)) return run(w, r, {});
  // With nobody to ask, an untrusted call is refused rather than let through.
  if (cfg_.Approvals == nullptr) return run(w, r, core::Fail(ErrDeclined));

  const std::string siteName = rec.site && !rec.site->name.empty() ? rec.site->name : "your Atlassian account";
  const std::string summary = fmt::format("Jira · {} on {}", verb, siteName);
  const std::string what = fmt::format("{} on {} (Jira)", verb, siteName);
  // The wait for the person holds no thread: the answer is parked and the
  // decision resumes it.
  auto parked = w.Defer();
  // This response cannot be parked, so the thread waits for the answer instead. The promise is
  // shared with the callback that fulfils it.
  if (!parked) {
    auto answer = std::make_shared<std::promise<approvals::Answer>>();
    auto got = answer->get_future();
    auto asked = gateJira(r, call->ctx.first, call->tool, summary, what,
                          [answer](approvals::Answer a) { answer->set_value(std::move(a)); });
    if (!asked) return run(w, r, core::Fail(asked.error()));
    return run(w, r, gateDecided(r, got.get(), summary, what));
  }
  auto asked =
      gateJira(r, call->ctx.first, call->tool, summary, what, [this, parked, run, summary, what](approvals::Answer a) {
        // The resumed step gets its own writer and request. The w and r of the original handler
        // must not be captured here.
        parked->Resume([this, run, summary, what, a = std::move(a)](ResponseWriter& out, Request& req) {
          run(out, req, gateDecided(req, a, summary, what));
        });
      });
  if (!asked) {
    parked->Resume(
        [run, refused = asked.error()](ResponseWriter& out, Request& req) { run(out, req, core::Fail(refused)); });
  }
}

// Maps a failure to the status the rail acts on: 409 to connect, 401 to sign in again, 403 for a
// refusal, 502 for the rest. The typed errors are tested before IsUnreachable, which matches on
// message text and could otherwise claim them. The last line shows the error's own text, such as
// the one a tool returned.
void JiraRail::jiraErr(ResponseWriter& w, const core::Error& err) const {
  if (core::Is(err, mcpauth::ErrNotConnected) || core::Is(err, mcpauth::ErrAppNotConnected)) {
    return http::WriteJSONError(w, 409, "not connected");
  }
  if (mcp::AsUnauthorized(err)) return http::WriteJSONError(w, 401, "Jira asked to sign in again");
  if (core::Is(err, ErrDeclined)) return http::WriteJSONError(w, 403, "declined in Code Torvex");
  if (internal::IsUnreachable(err)) {
    return http::WriteJSONError(w, 502,
                                fmt::format("Couldn't reach the Jira connector at {}. Check your connection and try "
                                            "again.",
                                            internal::HostOnly(jiraURL())));
  }
  http::WriteJSONError(w, 502, err.Text());
}

void JiraRail::handleJiraSites(ResponseWriter& w, Request& r) {
  // Filled by decode and read by the continuation. It is shared because the call may be parked and
  // finish after this handler has returned.
  auto listed = std::make_shared<std::vector<mcpauth::Site>>();
  auto decode = [listed](std::string_view text) -> core::Result<void> {
    *listed = TRY(core::json::Unmarshal<std::vector<mcpauth::Site>>(text));
    return {};
  };
  callJira(
      w, r, "sites", "list the sites you can access", Json::object(), decode,
      [this, listed](ResponseWriter& out, Request& req, core::Result<void> called, std::optional<mcpauth::Record> rec) {
        if (!called) return jiraErr(out, called.error());
        sitesListed(out, req, std::move(*listed), std::move(rec));
      });
}

void JiraRail::sitesListed(ResponseWriter& w, Request& r, std::vector<mcpauth::Site> listed,
                           std::optional<mcpauth::Record> rec) {
  // A site without an id could not be chosen later, since handleJiraSite looks sites up by id.
  std::vector<mcpauth::Site> sites;
  for (auto& s : listed) {
    if (!s.id.empty()) sites.push_back(std::move(s));
  }
  {
    core::MutexLock lock(mu_);
    sites_ = sites;
  }
  std::optional<mcpauth::Site> selected = rec ? rec->site : std::nullopt;
  // A lone site needs no choice. With "a" stored and only "b" listed, "b" is stored in its place;
  // with two or more listed, the stored choice stays even if it is not among them. When the save
  // fails, the list is still returned with the earlier selection.
  if (sites.size() == 1 && (!selected || selected->id != sites.front().id)) {
    // Re-read under the record's lock: a token the call refreshed is kept.
    auto saved = store().Update(botKey(r.ctx), kApp, [&](mcpauth::Record& stored) -> core::Result<void> {
      stored.site = sites.front();
      return {};
    });
    if (saved) {
      selected = saved->site;
      cfg_.Out->Event("studio.jira.changed", "site selected", std::nullopt);
    }
  }
  Json out = Json::object();
  out["sites"] = core::json::Encode(sites);
  out["selected"] = selected ? core::json::Encode(*selected) : Json(nullptr);
  http::WriteJSON(w, 200, out);
}

// Applies change to the stored record. On false the response has already been written, so the
// caller must return without writing another.
bool JiraRail::changeRecord(ResponseWriter& w, const Request& r, const std::function<void(mcpauth::Record&)>& change) {
  if (auto rec = loadRecord(r.ctx); !rec) {
    jiraErr(w, rec.error());
    return false;
  }
  auto saved = store().Update(botKey(r.ctx), kApp, [&](mcpauth::Record& stored) -> core::Result<void> {
    change(stored);
    return {};
  });
  if (saved) return true;
  // The record can be deleted between the check above and the update; that is reported as not
  // connected, not as a failed save.
  if (core::Is(saved.error(), mcpauth::ErrNotConnected)) {
    jiraErr(w, saved.error());
  } else {
    http::WriteJSONError(w, 500, "could not save");
  }
  return false;
}

void JiraRail::handleJiraSite(ResponseWriter& w, Request& r) {
  std::string id;
  if (r.ReadBody(kBodyLimit)) {
    if (auto body = core::json::Parse(r.body); body && body->is_object()) {
      if (auto v = body->find("id"); v != body->end() && v->is_string()) id = v->get<std::string>();
    }
  }
  if (id.empty()) return http::WriteJSONError(w, 400, "site id required");
  std::optional<mcpauth::Site> site;
  {
    core::MutexLock lock(mu_);
    // Only a site from the last listing can be chosen, so what gets stored is the server's own
    // entry and not data from the request. After resetJiraConn the list is empty and has to be
    // fetched again.
    for (const auto& s : sites_) {
      if (s.id == id) site = s;
    }
  }
  if (!site) return http::WriteJSONError(w, 400, "unknown site; refresh the site list");
  if (!changeRecord(w, r, [&](mcpauth::Record& stored) { stored.site = *site; })) return;
  cfg_.Out->Audit(r, "aud", "jira.site", "chose the Jira site " + site->name);
  cfg_.Out->Event("studio.jira.changed", "site selected", std::nullopt);
  http::WriteJSON(w, 200, jiraStatus(r.ctx));
}

void JiraRail::handleJiraTrust(ResponseWriter& w, Request& r) {
  // Unlike in connect, a missing or non-boolean value is refused here, so a malformed request
  // cannot switch trust off by default.
  std::optional<bool> readOnly;
  if (r.ReadBody(kBodyLimit)) {
    if (auto body = core::json::Parse(r.body); body && body->is_object()) {
      if (auto v = body->find("readOnly"); v != body->end() && v->is_boolean()) readOnly = v->get<bool>();
    }
  }
  if (!readOnly) return http::WriteJSONError(w, 400, "readOnly (true/false) required");
  if (!changeRecord(w, r, [&](mcpauth::Record& stored) { stored.trustReadOnly = *readOnly; })) return;
  cfg_.Out->Audit(r, "aud", "jira.trust.readonly",
                  *readOnly
                      ? "turned on trust for read-only Jira tools (search and view issues without asking; anything "
                        "else still asks)"
                      : "turned off trust for read-only Jira tools (every Jira read asks first)");
  cfg_.Out->Event("studio.jira.changed", "trust changed", std::nullopt);
  http::WriteJSON(w, 200, jiraStatus(r.ctx));
}

// Revokes the token at the issuer if it can, then deletes the record. Revoking comes first because
// it needs the stored token and client. Its failure does not stop the deletion and shows only as
// "revoked": false.
void JiraRail::handleJiraDisconnect(ResponseWriter& w, Request& r) {
  const std::string bot = botKey(r.ctx);
  bool revoked = false;
  std::string issuer;
  if (auto rec = store().Load(bot, kApp); rec && rec->discovery && rec->client && rec->token) {
    auto [ctx, cancel] = core::WithTimeout(r.ctx, kRevokeLimit);
    revoked =
        mcpauth::Revoke(ctx, *mcp::SafeHTTPClient(kOAuthHTTP), *rec->discovery, *rec->client, *rec->token).has_value();
    cancel();
    issuer = internal::HostOnly(rec->discovery->server.issuer);
  }
  if (auto deleted = store().Delete(bot, kApp); !deleted) {
    // The record is still there, so the cached session is kept as well and the connection goes on
    // working.
    return http::WriteJSONError(w, 500, "could not remove the connection");
  }
  resetJiraConn();
  std::string details = "disconnected Jira; tokens deleted from this machine";
  if (revoked) details += " and revoked at " + issuer;
  cfg_.Out->Audit(r, "aud", "jira.disconnected", details);
  cfg_.Out->Event("studio.jira.changed", "disconnected", std::nullopt);
  Json out = Json::object();
  out["revoked"] = revoked;
  http::WriteJSON(w, 200, out);
}

}  // namespace studio
