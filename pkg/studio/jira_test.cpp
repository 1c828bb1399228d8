/*
 * Pins down the rail's free functions in the internal namespace: quoting, key checks, description
 * and issue conversion, tool and scope choice, redirect and host parsing, failure detection and
 * the callback page. The tests call them directly with literal input, so no server, store or
 * approval broker takes part, and the HTTP handlers are not exercised. Most are tables whose loop
 * names the current row through SCOPED_TRACE, so a failing row can be told from the rest. JSON
 * input goes through mustParse, apart from a few values built in place.
 */
#include "pkg/studio/jira.h"

#include <string>

#include <gtest/gtest.h>

namespace studio {
namespace {

using core::json::Json;
using namespace internal;

// Uses EXPECT because ASSERT needs a function returning void. After a parse failure the test is
// marked failed and goes on with a null value.
Json mustParse(std::string_view text) {
  auto j = core::json::Parse(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

// The last row is the telling one: a backslash followed by a quote must become two backslashes and
// an escaped quote. Escaping in two passes, quotes first, would double the backslash added for the
// quote.
TEST(JqlQuote, EscapesBackslashesAndQuotesInOnePass) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"login", R"("login")"}, {"", R"("")"},          {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"}, {R"(\")", R"("\\\"")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(JqlQuote(c.in), c.want);
  }
}

// The rows sit on both sides of each limit: "A" plus 19 letters passes and plus 20 fails, nine
// digits pass and ten fail. The key with a trailing newline checks that the end anchor doesn't
// tolerate one.
TEST(IssueKey, AcceptsJiraKeysOnly) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"PROJ-1", true},     {"A_B9-123456789", true},   {"A" + std::string(19, 'B') + "-1", true},  {"proj-1", false},
      {"PROJ-", false},     {"PROJ-1234567890", false}, {"A" + std::string(20, 'B') + "-1", false}, {"PROJ-1\n", false},
      {"../PROJ-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(IsIssueKey(c.key), c.ok);
  }
}

// The document row shows the order of the breaks: the hard break falls between "Hello" and
// "World", the first paragraph adds a blank line, and the one after "Next" is trimmed away. In the
// list row only the heading and the item add breaks, not the list around them.
TEST(AdfText, TurnsDocumentsIntoPlainText) {
  const Json doc = mustParse(R"({"type":"doc","content":[
      {"type":"paragraph","content":[{"type":"text","text":"Hello"},{"type":"hardBreak"},{"type":"text","text":"World"}]},
      {"type":"paragraph","content":[{"type":"text","text":"Next"}]}]})");
  struct Case {
    const char* name;
    Json in;
    std::string want;
  } cases[] = {
      {"document", doc, "Hello\nWorld\n\nNext"},
      {"null", Json(nullptr), ""},
      {"plain string kept untrimmed", Json("  as is "), "  as is "},
      {"top-level array", mustParse(R"([{"text":"x"}])"), ""},
      {"non-object children", mustParse(R"({"content":[1,"two",{"text":"three"}]})"), "three"},
      {"heading and list", mustParse(R"({"content":[{"type":"heading","content":[{"text":"T"}]},
          {"type":"bulletList","content":[{"type":"listItem","content":[{"text":"a"}]}]}]})"),
       "T\n\na"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AdfText(c.in), c.want);
  }
}

// A text of exactly 20000 bytes must come back without the ellipsis, which guards against an
// off-by-one in the comparison.
TEST(AdfText, CutsLongTextsAt20000Bytes) {
  EXPECT_EQ(AdfText(Json(std::string(25000, 'x'))), std::string(20000, 'x') + "…");
  EXPECT_EQ(AdfText(Json(std::string(20000, 'x'))), std::string(20000, 'x'));
}

TEST(AdfText, DeeplyNestedDocumentDoesNotExhaustTheStack) {
  constexpr int kDepth = 200000;
  std::string text;
  for (int i = 0; i < kDepth; i++) text += R"({"type":"paragraph","content":[)";
  text += R"({"text":"deep"})";
  for (int i = 0; i < kDepth; i++) text += "]}";
  // The reader refuses such a document from the site outright ...
  auto parsed = core::json::Parse(text);
  // ASSERT, since parsed.error() on the next line may only be read when parsing failed.
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(core::Is(parsed.error(), core::json::ErrTooDeep)) << parsed.error().Text();
  // ... and the walk does not recurse all the same: built a level at a
  // time, each moved into the next, the value is never walked to be made.
  Json doc = mustParse(R"({"text":"deep"})");
  for (int i = 0; i < kDepth; i++) {
    Json content = Json::array();
    content.push_back(std::move(doc));
    doc = Json::object();
    doc["type"] = "paragraph";
    doc["content"] = std::move(content);
  }
  // Each of the 200000 paragraphs adds two line breaks on the way out, 400000 bytes in all after
  // "deep". The result is short only because the text is trimmed before it is cut.
  EXPECT_EQ(AdfText(doc), "deep");
}

// The input has null people and priority, an unknown member, and neither created nor description,
// so it also shows that all of these are accepted.
TEST(NormIssue, NormalisesWithTheSitesLink) {
  const Json raw = mustParse(R"({"key":"PROJ-1","fields":{"summary":"Login fails","status":{"name":"In Progress",
      "statusCategory":{"key":"indeterminate"}},"priority":null,"assignee":null,"reporter":null,
      "issuetype":{"name":"Bug"},"updated":"2026-01-02T10:00:00.000+0000","extra":1}})");
  struct Case {
    const char* name;
    std::string siteURL;
    std::string wantURL;  // "" : no url member
  } cases[] = {
      {"trailing slash", "https://acme.atlassian.net/", "https://acme.atlassian.net/browse/PROJ-1"},
      {"no slash", "https://acme.atlassian.net", "https://acme.atlassian.net/browse/PROJ-1"},
      {"invalid host", "https://acme.invalid", ""},
      {"not http", "javascript:alert(1)", ""},
      {"no host", "https:///x", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto issue = NormIssue(raw, mcpauth::Site{"c1", "Acme", c.siteURL});
    ASSERT_TRUE(issue.has_value()) << issue.error().Text();
    // Compared as dumped text, so the order of members counts as well as their values; reordering
    // the assignments in NormIssue breaks this test.
    std::string want = R"({"key":"PROJ-1","summary":"Login fails","status":"In Progress",)"
                       R"("statusCategory":"indeterminate","priority":"","assignee":"","type":"Bug",)"
                       R"("updated":"2026-01-02T10:00:00.000+0000")";
    // The url follows "updated", the last of the members that are always present.
    if (!c.wantURL.empty()) want += R"(,"url":")" + c.wantURL + "\"";
    EXPECT_EQ(issue->dump(), want + "}");
  }
}

// Covers the members left out when empty. The site has no url here, so the result carries no link.
TEST(NormIssue, KeepsDescriptionReporterAndCreatedWhenPresent) {
  const Json raw = mustParse(R"({"key":"A-2","fields":{"summary":"s","status":{"name":"Done",
      "statusCategory":{"key":"done"}},"priority":{"name":"High"},"assignee":{"displayName":"Ada"},
      "reporter":{"displayName":"Bob"},"issuetype":{"name":"Task"},"updated":"u","created":"c",
      "description":"plain"}})");
  auto issue = NormIssue(raw, mcpauth::Site{"c1", "Acme", ""});
  ASSERT_TRUE(issue.has_value()) << issue.error().Text();
  EXPECT_EQ((*issue)["priority"], "High");
  EXPECT_EQ((*issue)["assignee"], "Ada");
  EXPECT_EQ((*issue)["description"], "plain");
  EXPECT_EQ((*issue)["reporter"], "Bob");
  EXPECT_EQ((*issue)["created"], "c");
}

// One wrong type at each level: a number as the key, a string where the status object belongs, and
// an array in place of the issue. The empty site plays no part, as decoding fails first.
TEST(NormIssue, RefusesMembersOfTheWrongType) {
  EXPECT_FALSE(NormIssue(mustParse(R"({"key":7})"), {}).has_value());
  EXPECT_FALSE(NormIssue(mustParse(R"({"key":"A-1","fields":{"status":"open"}})"), {}).has_value());
  EXPECT_FALSE(NormIssue(mustParse(R"([1])"), {}).has_value());
}

// "jiraSearch" is listed first but is the last candidate for "search", so table order must win.
// "GETJIRAISSUE" matches despite its case and keeps its spelling; "sites" and "me" have no match
// and are absent.
TEST(ToolMap, FirstCandidateWinsWhateverTheCaseKeepingTheServersSpelling) {
  auto tool = [](std::string name) { return mcp::Tool{std::move(name), "", {}}; };
  auto m = ToolMap({tool("jiraSearch"), tool("GETJIRAISSUE"), tool("searchJiraIssuesUsingJql"), tool("other")});
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"get", "GETJIRAISSUE"}, {"search", "searchJiraIssuesUsingJql"}}));
  EXPECT_TRUE(ToolMap({}).empty());
  // The table holds 3 + 2 + 3 + 2 candidates. This count must be updated with the table, and the
  // two checks below pin its first and last names.
  EXPECT_EQ(ReadOnlyTools().size(), 10u);
  EXPECT_EQ(ReadOnlyTools().front(), "getAccessibleAtlassianResources");
  EXPECT_EQ(ReadOnlyTools().back(), "jiraGetIssue");
}

// The input lists offline_access first, yet the result puts it last, so the order comes from the
// wish list. A supported scope that isn't wished for is dropped.
TEST(WishedScopes, TakesSupportedWishesInWishListOrder) {
  EXPECT_EQ(WishedScopes({"offline_access", "write:jira", "read:jira:agent-interface"}),
            (std::vector<std::string>{"read:jira:agent-interface", "offline_access"}));
  EXPECT_TRUE(WishedScopes({}).empty());
}

// The refused rows cover a missing port, one that isn't a number, ports outside 1 to 65535, a
// foreign name, a loopback address used as user info before another host, and an IPv6 address
// without brackets, where the port can't be told apart.
TEST(RedirectURI, BuiltFromTheListenAddressOnlyForLoopbackHostsWithAPort) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"127.0.0.1:8123", true},
      {"[::1]:8123", true},
      {"localhost:8123", true},
      {"127.1.2.3:1", true},
      {"myhost:8123", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"localhost:abc", false},
      {"[::1]", false},
      {"127.0.0.1:0", false},
      {"127.0.0.1:70000", false},
      {"evil.com:80", false},
      {"127.0.0.1:80@evil.com", false},
      {"::1:80", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto uri = RedirectURI(c.host, "127.0.0.1:40001");
    EXPECT_EQ(uri.has_value(), c.ok);
    if (uri) {
      // The headers carry other ports, such as 8123, yet the result must show 40001 from the
      // listen address. That proves the header only decides whether to go on.
      EXPECT_EQ(*uri, "http://127.0.0.1:40001/oauth/jira/callback");
    } else {
      EXPECT_EQ(uri.error().Text(), "Connect Jira only runs from the local app (loopback address)");
    }
  }
  EXPECT_FALSE(RedirectURI("127.0.0.1:8123", "").has_value()) << "no listen address: refused";
}

// The two differ on bad input: HostOf gives "" while HostOnly hands the text back. An IPv6 host
// keeps its brackets in HostOnly.
TEST(HostOf, NamesTheHostWithAndWithoutPort) {
  EXPECT_EQ(HostOf("https://auth.example.com:8443/authorize"), "auth.example.com");
  EXPECT_EQ(HostOnly("https://auth.example.com:8443/authorize"), "auth.example.com:8443");
  EXPECT_EQ(HostOnly("http://[::1]:9/x"), "[::1]:9");
  EXPECT_EQ(HostOf("not a url"), "");
  EXPECT_EQ(HostOnly("not a url"), "not a url");
}

// The first two errors are made from text alone, so they must be recognised by their wording. The
// third wraps the deadline sentinel under a prefix and needs the chain to be searched. A status
// 500 or a failed tool call means the server was reached, so both are false.
TEST(IsUnreachable, DialLookupAndTimeoutFailures) {
  struct Case {
    core::Error err;
    bool want;
  } cases[] = {
      {core::Error("Post \"http://127.0.0.1:9/mcp\": dial tcp 127.0.0.1:9: connect: connection refused"), true},
      {core::Error("Get \"http://x.invalid/\": dial tcp: lookup x.invalid: no such host"), true},
      {core::WithPrefix(core::Wrap(core::ErrDeadlineExceeded, "context deadline exceeded"), "http transport error"),
       true},
      {core::Error("mcp http server returned status 500: boom"), false},
      {core::Error("tools/call \"x\" failed: bad cloudId"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Text());
    EXPECT_EQ(IsUnreachable(c.err), c.want);
  }
}

// The title lands in two places, the page title and the heading, and must be escaped in both.
// Quotes are expected as the numeric entity 34, so an escaper that writes the named one fails
// here.
TEST(CallbackPage, EscapesTitleAndTextAndPicksTheStyle) {
  const std::string page = CallbackPage(false, "<b>t</b>", R"(Atlassian returned: "x" & <script>. Nothing)");
  EXPECT_NE(page.find("<title>&lt;b&gt;t&lt;/b&gt; · Code Torvex</title>"), std::string::npos);
  EXPECT_NE(page.find(R"(<h1 class="bad">&lt;b&gt;t&lt;/b&gt;</h1>)"), std::string::npos);
  EXPECT_NE(page.find("Atlassian returned: &#34;x&#34; &amp; &lt;script&gt;. Nothing"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("You can close this tab and return to Code Torvex."), std::string::npos);
  EXPECT_NE(CallbackPage(true, "ok", "").find(R"(<h1 class="ok">ok</h1>)"), std::string::npos);
}

}  // namespace
}  // namespace studio
