// The issues rail's queries: the tool table, JQL quoting, the issue key
// check, the raw issue record and its normalised form, and the conversion
// of an Atlassian Document Format description into plain text.

#include <cstdlib>

#include <re2/re2.h>

#include "pkg/core/gotext.h"
#include "pkg/core/log.h"
#include "pkg/platform/http_client.h"
#include "pkg/studio/jira.h"

namespace studio {

using core::json::Json;

namespace {

namespace http = platform::http;

// Both limits count bytes, not characters. This one applies to the trimmed search text before it
// is quoted, the next one to a description's text before its ellipsis is added.
constexpr size_t kQueryLimit = 200;
constexpr size_t kDescriptionLimit = 20000;

// Compiled on the first call and shared from then on. The pattern is never freed, so the reference
// stays valid for the life of the process.
const RE2& issueKeyPattern() {
  // A constant of the program: one that does not compile stops it.
  static const RE2* pattern = [] {
    auto* p = new RE2("^[A-Z][A-Z0-9_]{0,19}-[0-9]{1,9}$", RE2::Quiet);
    if (!p->ok()) {
      core::Log("[ide] issue key pattern: " + p->error());
      std::abort();
    }
    return p;
  }();
  return *pattern;
}

// The raw issue as the search and get tools send it; anything else is ignored.
struct RawStatusCategory {
  std::string key;
};
// The pointer parameter of these JsonFields overloads is never read; its type alone selects the
// member list. A member added to one of the structs needs its Field entry too, or the decoder has
// no name to fill it from.
constexpr auto JsonFields(const RawStatusCategory*) {
  return std::make_tuple(core::json::Field("key", &RawStatusCategory::key));
}
struct RawStatus {
  std::string name;
  RawStatusCategory statusCategory;
};
constexpr auto JsonFields(const RawStatus*) {
  using core::json::Field;
  return std::make_tuple(Field("name", &RawStatus::name), Field("statusCategory", &RawStatus::statusCategory));
}
struct RawNamed {
  std::string name;
};
constexpr auto JsonFields(const RawNamed*) { return std::make_tuple(core::json::Field("name", &RawNamed::name)); }
struct RawPerson {
  std::string displayName;
};
constexpr auto JsonFields(const RawPerson*) {
  return std::make_tuple(core::json::Field("displayName", &RawPerson::displayName));
}
struct RawFields {
  std::string summary;
  RawStatus status;
  // Optional because an issue may carry null here, as an unassigned one does for its assignee.
  // NormIssue turns an empty priority or assignee into "" and drops an empty reporter.
  std::optional<RawNamed> priority;
  std::optional<RawPerson> assignee;
  std::optional<RawPerson> reporter;
  RawNamed issuetype;
  std::string updated;
  std::string created;
  // Kept as raw JSON since it may be a string, a document or null; AdfText sorts out the shape.
  Json description;
};
constexpr auto JsonFields(const RawFields*) {
  using core::json::Field;
  using T = RawFields;
  return std::make_tuple(Field("summary", &T::summary), Field("status", &T::status), Field("priority", &T::priority),
                         Field("assignee", &T::assignee), Field("reporter", &T::reporter),
                         Field("issuetype", &T::issuetype), Field("updated", &T::updated),
                         Field("created", &T::created), Field("description", &T::description));
}
struct RawIssue {
  std::string key;
  RawFields fields;
};
constexpr auto JsonFields(const RawIssue*) {
  using core::json::Field;
  return std::make_tuple(Field("key", &RawIssue::key), Field("fields", &RawIssue::fields));
}

// linkBase: the site's url without one trailing "/" when it may serve as a
// link (http or https with a host not ending in ".invalid"), else "".
std::string linkBase(const mcpauth::Site& site) {
  if (site.url.empty()) return "";
  auto u = http::ParseURL(site.url);
  // Only web links pass, so a site url such as "javascript:alert(1)" never becomes something the
  // window can open.
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return "";
  // The authority must follow "//" at once: "https:///x" has no host,
  // whatever a lenient parser makes of it.
  const size_t authority = u->scheme.size() + 3;
  if (site.url.size() <= authority || site.url.compare(u->scheme.size(), 3, "://") != 0 || site.url[authority] == '/') {
    return "";
  }
  // Names under ".invalid" are reserved and never resolve, so a link to one would be dead.
  if (internal::HostOf(site.url).ends_with(".invalid")) return "";
  std::string base = site.url;
  if (base.ends_with('/')) base.pop_back();
  return base;
}

// Names the node types that AdfText closes with a blank line. Containers such as "bulletList" are
// left out, since their items already end with one. The string check must come first, because
// get_ref throws on another type.
bool isBlock(const Json& type) {
  if (!type.is_string()) return false;
  const auto& t = type.get_ref<const std::string&>();
  return t == "paragraph" || t == "heading" || t == "listItem" || t == "codeBlock" || t == "blockquote";
}

// A text of exactly 20000 bytes comes back unchanged. A longer one keeps its first 20000 and gains
// the ellipsis, so the result can exceed the limit by that character's bytes.
std::string cutDescription(std::string s) {
  if (s.size() <= kDescriptionLimit) return s;
  s.resize(kDescriptionLimit);
  return s + "…";
}

}  // namespace

// Candidate order is preference order for ToolMap. ReadOnlyTools copies the whole table, so a tool
// that changes anything in Jira must not be added here.
const std::vector<std::pair<std::string, std::vector<std::string>>>& internal::JiraToolTable() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"sites", {"getAccessibleAtlassianResources", "getAccessibleResources", "listAtlassianSites"}},
      {"me", {"atlassianUserInfo", "getCurrentUser"}},
      {"search", {"searchJiraIssuesUsingJql", "searchJiraIssues", "jiraSearch"}},
      {"get", {"getJiraIssue", "jiraGetIssue"}},
  };
  return table;
}

std::map<std::string, std::string> internal::ToolMap(const std::vector<mcp::Tool>& tools) {
  std::map<std::string, std::string> out;
  for (const auto& [kind, candidates] : JiraToolTable()) {
    // Candidates form the outer loop so that preference beats the server's listing order: with
    // "jiraSearch" listed before "searchJiraIssuesUsingJql", the latter still wins. The inner
    // break leaves only the loop over the server's tools; the check after it ends the search for
    // this kind.
    for (const auto& want : candidates) {
      for (const auto& t : tools) {
        if (core::EqualFoldAscii(t.name, want)) {
          out.emplace(kind, t.name);
          break;
        }
      }
      if (out.contains(kind)) break;
    }
  }
  return out;
}

std::vector<std::string> internal::ReadOnlyTools() {
  std::vector<std::string> out;
  for (const auto& entry : JiraToolTable()) out.insert(out.end(), entry.second.begin(), entry.second.end());
  return out;
}

// Backslash and quote are escaped in the same pass, so an added backslash is never escaped again:
// a\b becomes "a\\b". Empty input gives a pair of quotes.
std::string internal::JqlQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool internal::IsIssueKey(std::string_view key) { return RE2::FullMatch(key, issueKeyPattern()); }

// Text is added when a node is entered and the blank line when a block is left, so a paragraph's
// children come before its break. Plain strings are only cut, never trimmed; a top-level array,
// number or boolean gives "".
std::string internal::AdfText(const Json& description) {
  if (description.is_null()) return "";
  if (description.is_string()) return cutDescription(description.get<std::string>());
  if (!description.is_object()) return "";
  // Walked with a stack of its own: a document nested deeper than the
  // thread's stack allows must not end the process.
  struct Frame {
    // Points into the caller's description, which must stay unchanged during the walk. The second
    // member is the index of the next child to visit.
    const Json* node;
    size_t next;
  };
  std::string out;
  std::vector<Frame> stack;
  auto enter = [&](const Json& n) {
    if (auto t = n.find("text"); t != n.end() && t->is_string()) out += t->get_ref<const std::string&>();
    if (auto ty = n.find("type"); ty != n.end() && ty->is_string() && *ty == "hardBreak") out += '\n';
    stack.push_back({&n, 0});
  };
  enter(description);
  while (!stack.empty()) {
    Frame& f = stack.back();
    auto content = f.node->find("content");
    if (content != f.node->end() && content->is_array() && f.next < content->size()) {
      // The index moves on before enter runs, because enter pushes onto the stack and may
      // reallocate it, leaving f dangling. After that call the loop goes straight round and
      // fetches the top frame again.
      const Json& child = (*content)[f.next++];
      if (child.is_object()) enter(child);
      continue;
    }
    if (auto ty = f.node->find("type"); ty != f.node->end() && isBlock(*ty)) out += "\n\n";
    stack.pop_back();
  }
  // Trimming comes before cutting, so the line breaks piled up by closing blocks don't count
  // towards the limit.
  return cutDescription(std::string(core::TrimSpace(out)));
}

// The first eight members are always set, with "" for a missing priority or assignee; url,
// description, reporter and created appear only when they have a value. The order of the
// assignments shows in the dumped text, which the tests compare.
core::Result<Json> internal::NormIssue(const Json& raw, const mcpauth::Site& site) {
  RawIssue in;
  TRY(core::json::Decode(raw, in));
  const RawFields& f = in.fields;
  Json out = Json::object();
  out["key"] = in.key;
  out["summary"] = f.summary;
  out["status"] = f.status.name;
  out["statusCategory"] = f.status.statusCategory.key;
  out["priority"] = f.priority ? f.priority->name : "";
  out["assignee"] = f.assignee ? f.assignee->displayName : "";
  out["type"] = f.issuetype.name;
  out["updated"] = f.updated;
  // The key comes from the server's answer and has not passed IsIssueKey, so it is escaped before
  // it enters the path.
  if (std::string base = linkBase(site); !base.empty()) out["url"] = base + "/browse/" + http::PathEscape(in.key);
  if (std::string d = AdfText(f.description); !d.empty()) out["description"] = d;
  if (f.reporter && !f.reporter->displayName.empty()) out["reporter"] = f.reporter->displayName;
  if (!f.created.empty()) out["created"] = f.created;
  return out;
}

// On nullopt the response is already written, so callers must return without touching it.
std::optional<mcpauth::Record> JiraRail::siteOrErr(ResponseWriter& w, const Request& r) {
  auto rec = loadRecord(r.ctx);
  if (!rec) {
    jiraErr(w, rec.error());
    return std::nullopt;
  }
  if (!rec->site) {
    http::WriteJSONError(w, 428, "choose a Jira site first");
    return std::nullopt;
  }
  return std::move(*rec);
}

void JiraRail::handleJiraIssues(ResponseWriter& w, Request& r) {
  auto rec = siteOrErr(w, r);
  if (!rec) return;
  // Copied by value into both callbacks below, as they may run after this handler has returned.
  const mcpauth::Site site = *rec->site;
  std::string q(core::TrimSpace(http::FirstValue(r.Query(), "q")));
  // Cut before quoting: a cut afterwards could drop the closing quote or split an escape pair.
  if (q.size() > kQueryLimit) q.resize(kQueryLimit);
  // A missing or blank q selects the operator's own open issues. Otherwise q = login gives: text ~
  // "login" ORDER BY updated DESC.
  const bool mine = q.empty();
  std::string jql = "assignee = currentUser() AND statusCategory != Done ORDER BY updated DESC";
  std::string verb = "read your open issues";
  if (!mine) {
    jql = "text ~ " + internal::JqlQuote(q) + " ORDER BY updated DESC";
    verb = "search issues for " + internal::JqlQuote(q);
  }
  Json args = Json::object();
  args["cloudId"] = site.id;
  args["jql"] = jql;
  args["maxResults"] = 50;
  // Description, reporter and created aren't asked for here; NormIssue simply omits them when the
  // answer lacks them.
  args["fields"] = Json::array({"summary", "status", "priority", "assignee", "issuetype", "updated"});

  // Shared between the two callbacks: decode fills the list and the answer callback reads it.
  auto issues = std::make_shared<Json>(Json::array());
  auto decode = [issues, site](std::string_view text) -> core::Result<void> {
    Json answer = TRY(core::json::Parse(text));
    if (!answer.is_object()) return core::Failf("not an object");
    auto list = answer.find("issues");
    // No list, or a null one, counts as zero matches and not as a failure.
    if (list == answer.end() || list->is_null()) return {};
    if (!list->is_array()) return core::Failf("issues is not a list");
    // One issue that fails to decode fails the whole call, so a partly filled list is never sent.
    for (const Json& raw : *list) issues->push_back(TRY(internal::NormIssue(raw, site)));
    return {};
  };
  callJira(w, r, "search", verb, args, decode,
           [this, issues, q, site, mine](ResponseWriter& out, Request&, core::Result<void> called,
                                         std::optional<mcpauth::Record>) {
             if (!called) return jiraErr(out, called.error());
             Json body = Json::object();
             // Moves the list out of the shared object, so the body can be built only once.
             body["issues"] = std::move(*issues);
             body["query"] = q;
             body["site"] = core::json::Encode(site);
             body["mine"] = mine;
             http::WriteJSON(out, 200, body);
           });
}

void JiraRail::handleJiraIssue(ResponseWriter& w, Request& r) {
  const std::string key = r.PathValue("key");
  // Checked before the record is loaded, so a malformed key costs neither a store read nor an
  // approval prompt. Lower-case keys are refused as well.
  if (!internal::IsIssueKey(key)) return http::WriteJSONError(w, 400, "invalid issue key");
  auto rec = siteOrErr(w, r);
  if (!rec) return;
  const mcpauth::Site site = *rec->site;
  Json args = Json::object();
  args["cloudId"] = site.id;
  args["issueIdOrKey"] = key;
  auto issue = std::make_shared<Json>();
  auto decode = [issue, site](std::string_view text) -> core::Result<void> {
    Json answer = TRY(core::json::Parse(text));
    *issue = TRY(internal::NormIssue(answer, site));
    return {};
  };
  callJira(w, r, "get", "view " + key, args, decode,
           [this, issue](ResponseWriter& out, Request&, core::Result<void> called, std::optional<mcpauth::Record>) {
             if (!called) return jiraErr(out, called.error());
             http::WriteJSON(out, 200, *issue);
           });
}

}  // namespace studio
