#pragma once
// JiraRail is the studio's issues rail: one Jira connection per process,
// reached through the remote Jira MCP server over streamable HTTP and
// signed in with OAuth (discovery, dynamic registration, an
// authorization-code sign-in with PKCE finished by a loopback callback
// page). The connection record is kept by the OAuth connection store
// (mcpauth::Store, app "jira") under the owner key: the oldest bot's id,
// else "operator". Every Jira read passes the approval gate unless the
// operator trusts read-only tools, and runs on its request's thread.
//
// Secrets of the flow (the code verifier, the state, the tokens and the
// client secret) are never logged, audited or put in an answer other than
// the authorization URL itself, which must carry the state and challenge.
//
// Thread-safe. mu_ guards the pending sign-ins, the cached MCP client, its
// key, its tool map and the last site list, and is never held while the
// rail talks to a server, waits for the operator, records an audit entry
// or sends an event. Opening a session is single-flight: concurrent first
// calls wait (each until its own ctx ends) for the one that opens it and
// share its result.
//
// The studio holds one rail and mounts its routes; the rail reaches the
// rest of the program only through its JiraConfig.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/approvals/ask.h"
#include "pkg/approvals/broker.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/core/time.h"
#include "pkg/mcp/client.h"
#include "pkg/mcpauth/oauth.h"
#include "pkg/mcpauth/store.h"
#include "pkg/platform/http.h"
#include "pkg/platform/router.h"
#include "pkg/studio/common.h"

namespace studio {

// The refusal of a read the operator did not approve.
inline const core::Error ErrDeclined = core::NewSentinel("declined in Code Torvex");

// The vendor's hosted MCP endpoint, used when the configured URL is empty.
inline constexpr const char* kDefaultJiraMCPURL = "https://mcp.atlassian.com/v2/mcp";

// JiraConfig is what the rail is built with; copied at construction.
struct JiraConfig {
  // The remote Jira MCP server ("" means the vendor's hosted endpoint), the
  // folder of OAuth connection records ("" disables connecting) and the
  // loopback "host:port" the program listens on, from which the sign-in's
  // redirect URI is built ("" refuses to connect).
  std::string MCPURL;
  std::string ConnectionsDir;
  std::string ListenAddr;
  // Every read not trusted is asked through it; none: such reads are declined.
  approvals::Broker* Approvals = nullptr;
  // Who acts, where events and audit entries go, and the store whose
  // oldest bot owns the connection; must outlive the rail.
  const Common* Out = nullptr;
};

class JiraRail {
 public:
  explicit JiraRail(JiraConfig cfg);
  // Closes the cached MCP client, if any (its session's DELETE is bounded
  // by 3 s).
  ~JiraRail();
  JiraRail(const JiraRail&) = delete;
  JiraRail& operator=(const JiraRail&) = delete;

  // Register mounts the rail's routes; a conflicting pattern aborts. The
  // rail must outlive the multiplexer's use.
  void Register(platform::http::ServeMux& mux);

 private:
  using Json = core::json::Json;
  using Request = platform::http::Request;
  using ResponseWriter = platform::http::ResponseWriter;

  // A sign-in in progress, keyed by its OAuth state; lives 10 minutes.
  struct Pending {
    std::string verifier;
    mcpauth::Discovery disc;
    mcpauth::Client client;
    bool trust = false;
    std::string bot;
    core::Time at;
  };
  // An open MCP session over the stored connection.
  struct Session {
    std::shared_ptr<mcp::Client> client;
    std::map<std::string, std::string> tools;  // kind -> the server's tool name
    mcpauth::Record rec;
  };

  // Routes.
  void handleJiraStatus(ResponseWriter& w, Request& r);
  void handleJiraConnect(ResponseWriter& w, Request& r);
  void handleJiraCallback(ResponseWriter& w, Request& r);
  void handleJiraSites(ResponseWriter& w, Request& r);
  void handleJiraSite(ResponseWriter& w, Request& r);
  void handleJiraTrust(ResponseWriter& w, Request& r);
  void handleJiraDisconnect(ResponseWriter& w, Request& r);
  void handleJiraIssues(ResponseWriter& w, Request& r);
  void handleJiraIssue(ResponseWriter& w, Request& r);

  std::string jiraURL() const;
  std::string botKey(const core::Context& ctx) const;
  mcpauth::Store store() const;
  // loadRecord loads the owner's record; no connections folder counts as
  // mcpauth's ErrNotConnected.
  core::Result<mcpauth::Record> loadRecord(const core::Context& ctx) const;
  Json jiraStatus(const core::Context& ctx) const;

  // jiraSession loads the owner's record (any failure: mcpauth's
  // ErrNotConnected) and gives the cached client when it was made for this
  // owner and sign-in; otherwise opens a new one (initialize, tools/list)
  // and caches it. Errors of the handshake and listing come back as they
  // are; the cache then stays as it was.
  core::Result<Session> jiraSession(const core::Context& ctx);
  // callJira runs one gated call of the tool of `kind` under a 150 s limit
  // and hands the tool's text to decode; a decode failure is "unexpected
  // <kind> response from Jira". `then` answers with the outcome and the
  // record once loaded: on the caller's thread with w and r, or, when the
  // operator is asked and the answer could be parked, on a pool thread
  // once the decision comes (no thread waits for it meanwhile).
  // sitesListed keeps and answers the sites a call listed.
  void sitesListed(ResponseWriter& w, Request& r, std::vector<mcpauth::Site> listed,
                   std::optional<mcpauth::Record> rec);
  using Decode = std::function<core::Result<void>(std::string_view text)>;
  using Called = std::function<void(ResponseWriter&, Request&, core::Result<void>, std::optional<mcpauth::Record>)>;
  void callJira(ResponseWriter& w, Request& r, std::string_view kind, const std::string& verb, const Json& args,
                Decode decode, Called then);
  // gateJira asks the operator (120 s) through the one approval round-trip
  // about the call of `tool`, and hands the answer to `decided`, once, on
  // the thread that ends the wait. A refusal to register is returned, and
  // `decided` is not called.
  core::Result<void> gateJira(const Request& r, const core::Context& ctx, const std::string& tool,
                              const std::string& summary, const std::string& what,
                              std::function<void(approvals::Answer)> decided);
  // gateDecided announces and audits the operator's answer: anything but
  // "allow" is ErrDeclined.
  core::Result<void> gateDecided(const Request& r, const approvals::Answer& answer, const std::string& summary,
                                 const std::string& what);
  // jiraErr answers err as the rail's failure mapping says.
  void jiraErr(ResponseWriter& w, const core::Error& err) const;
  // siteOrErr loads the record and checks a site is chosen; answers the
  // request itself (and gives nullopt) otherwise.
  std::optional<mcpauth::Record> siteOrErr(ResponseWriter& w, const Request& r);
  // changeRecord loads the owner's record (a failure answered through
  // jiraErr), applies change and saves it under the record's lock (a
  // failure answered 500 "could not save"); false when it answered.
  bool changeRecord(ResponseWriter& w, const Request& r, const std::function<void(mcpauth::Record&)>& change);
  // resetJiraConn drops the cached client, its tools and the site list.
  void resetJiraConn();

  const JiraConfig cfg_;

  core::Mutex mu_;
  core::CondVar opened_;  // signalled when opening_ ends
  std::map<std::string, Pending> pending_ GUARDED_BY(mu_);
  std::shared_ptr<mcp::Client> conn_ GUARDED_BY(mu_);
  std::string connKey_ GUARDED_BY(mu_);
  std::map<std::string, std::string> tools_ GUARDED_BY(mu_);
  std::vector<mcpauth::Site> sites_ GUARDED_BY(mu_);
  bool opening_ GUARDED_BY(mu_) = false;  // a session is being opened
};

namespace internal {

// The tool kinds and their candidate names, in order of preference.
const std::vector<std::pair<std::string, std::vector<std::string>>>& JiraToolTable();
// ToolMap picks, per kind, the first candidate (in table order) that one of
// the server's tools (in listed order) names without regard to letter
// case, keeping the server's spelling; kinds without a match are absent.
std::map<std::string, std::string> ToolMap(const std::vector<mcp::Tool>& tools);
// ReadOnlyTools: every candidate of "sites", "me", "search" and "get".
std::vector<std::string> ReadOnlyTools();
// WishedScopes: the wish-list scopes the server supports, in wish-list order.
std::vector<std::string> WishedScopes(const std::vector<std::string>& supported);

// RedirectURI refuses a Host header whose host is not "localhost" or a
// loopback address, or that has no numeric port, and otherwise builds
// "http://<listenAddr>/oauth/jira/callback" from the address the program
// listens on (never from the header). Error: "Connect Jira only runs from
// the local app (loopback address)".
core::Result<std::string> RedirectURI(std::string_view hostHeader, std::string_view listenAddr);

// HostOf: a URL's host name without port ("" when it does not parse).
// HostOnly: its host with the port, or the text itself when it does not
// parse or has no host.
std::string HostOf(std::string_view url);
std::string HostOnly(std::string_view url);

// IsUnreachable: a failure to reach the server (a dial, a name look-up or
// a time-out of the exchange) anywhere in err's chain.
bool IsUnreachable(const core::Error& err);

// CallbackPage renders the callback page; ok picks the success style.
// Title and text are escaped as HTML text.
std::string CallbackPage(bool ok, std::string_view title, std::string_view text);

// JqlQuote makes a JQL string literal of s.
std::string JqlQuote(std::string_view s);
// IsIssueKey: matches ^[A-Z][A-Z0-9_]{0,19}-[0-9]{1,9}$.
bool IsIssueKey(std::string_view key);
// AdfText turns an issue description (a string, or a document in the
// Atlassian Document Format) into plain text, at most 20000 bytes and "…".
std::string AdfText(const core::json::Json& description);
// NormIssue decodes one raw issue (key and fields) and normalises it for
// the window with the chosen site; errors when its members have the wrong
// types. The site's url becomes the issue's link base only when it is
// http(s) with a host whose name does not end in ".invalid".
core::Result<core::json::Json> NormIssue(const core::json::Json& raw, const mcpauth::Site& site);

}  // namespace internal

}  // namespace studio
