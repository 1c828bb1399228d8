#include <gtest/gtest.h>

#include "pkg/approvals/broker.h"
#include "pkg/driver/internal/gemini.h"
#include "pkg/driver/internal/tool_call.h"
#include "pkg/workspace/safe_path.h"

namespace driver::internal {
namespace {

using core::json::Json;

tools::ToolResult ok(std::string output) { return tools::ToolResult{std::move(output), std::nullopt, "", false}; }
tools::ToolResult failedResult(std::string output) {
  return tools::ToolResult{std::move(output), std::nullopt, "", true};
}
core::Error wrap(const core::Error& sentinel, const char* text) { return core::Wrap(sentinel, text); }

struct NoteCase {
  const char* name;
  const char* tool;
  Json args;
  bool needsApproval;
  std::optional<tools::ToolResult> result;
  std::optional<core::Error> err;
  std::string want;
};

TEST(ToolLine, NotesByToolAndOutcome) {
  const std::string longCmd(100, 'x');
  const NoteCase cases[] = {
      // run_checks
      {"checks denied", "run_checks", Json::object(), true, std::nullopt,
       wrap(tools::ErrDeniedByOperator, "tool \"run_checks\" denied by operator"), "Didn't run checks · denied by you"},
      {"checks timed out", "run_checks", Json::object(), true, std::nullopt, wrap(approvals::ErrRequestTimedOut, "x"),
       "Didn't run checks · nobody approved in time"},
      {"checks failed otherwise", "run_checks", Json::object(), true, std::nullopt,
       core::Error("checks are already running\nmore"), "Didn't run checks · checks are already running"},
      {"checks ran", "run_checks", Json::object(), true, ok("Ran checks · 3 of 3 passed\nmore"), std::nullopt,
       "Ran checks · 3 of 3 passed"},
      {"checks neither", "run_checks", Json::object(), true, std::nullopt, std::nullopt, ""},
      // propose_change_set
      {"set denied", "propose_change_set", Json{{"edits", Json::array({1, 2, 3})}}, true, std::nullopt,
       wrap(tools::ErrDeniedByOperator, "x"), "Didn't change 3 files · denied by you"},
      {"set timed out", "propose_change_set", Json{{"edits", "nope"}}, true, std::nullopt,
       wrap(approvals::ErrRequestTimedOut, "x"), "Didn't change 0 files · nobody approved in time"},
      {"set outside", "propose_change_set", Json{{"edits", Json::array({1})}}, true, std::nullopt,
       wrap(workspace::ErrPathEscapesRoot, "x"),
       "Didn't propose a change set · a path is outside the workspace, refused"},
      {"set stale", "propose_change_set", Json{{"edits", Json::array({1, 2})}}, true, std::nullopt,
       wrap(tools::ErrFileChanged, "x"), "Didn't change 2 files · the files changed after they were proposed"},
      {"set other error loses its prefix", "propose_change_set", Json::object(), true, std::nullopt,
       core::Error("propose_change_set: needs 2 to 8 edits"), "Didn't propose a change set · needs 2 to 8 edits"},
      {"set applied", "propose_change_set", Json::object(), true, ok("Applied 2 of 3 files"), std::nullopt,
       "Applied 2 of 3 files"},
      // readers
      {"read ok", "read_file", Json{{"path", " a`b.go "}}, false, ok("1: x"), std::nullopt, "Read `a'b.go`"},
      {"read outside", "read_file", Json{{"path", "../../etc/passwd"}}, false, failedResult("path escapes"),
       wrap(workspace::ErrPathEscapesRoot, "x"), "Couldn't read `../../etc/passwd` · outside the workspace, refused"},
      {"read error", "read_file", Json{{"path", "a"}}, false, std::nullopt, core::Error("no such file\nx"),
       "Couldn't read `a` · no such file"},
      {"read result marked", "read_file", Json{{"path", "a"}}, false, failedResult("bad"), std::nullopt,
       "Couldn't read `a`"},
      {"list the workspace", "list_files", Json{{"path", "."}}, false, ok("a"), std::nullopt,
       "Listed files in the workspace"},
      {"list with no path", "list_files", Json::object(), false, std::nullopt, core::Error("boom"),
       "Couldn't list the workspace · boom"},
      {"list a folder", "list_files", Json{{"path", "src"}}, false, ok("a"), std::nullopt, "Listed files in `src`"},
      {"grep", "grep", Json{{"pattern", "TODO"}}, false, ok("a:1: TODO"), std::nullopt, "Searched for `TODO`"},
      {"grep a non-text pattern counts as empty", "grep", Json{{"pattern", 7}}, false, failedResult("x"), std::nullopt,
       "Couldn't search for ``"},
      // the others
      {"bash approved", "bash", Json{{"command", "go test ./..."}}, true, ok("ok"), std::nullopt,
       "Ran `go test ./...` · approved by you"},
      {"bash approved but failed", "bash", Json{{"command", "false"}}, true, failedResult("exit 1"), std::nullopt,
       "Ran `false` · approved by you · it failed"},
      {"bash denied, long command cut", "bash", Json{{"command", longCmd}}, true, failedResult("denied"),
       wrap(tools::ErrDeniedByOperator, "x"), "Didn't run `" + std::string(80, 'x') + "…` · denied by you"},
      {"bash timed out", "bash", Json{{"command", "ls"}}, true, std::nullopt,
       wrap(approvals::ErrRequestTimedOut, "tool \"bash\" denied: approval request timed out"),
       "Didn't run `ls` · tool \"bash\" denied: approval request timed out"},
      {"bash read-only and silent", "bash", Json{{"command", "ls"}}, false, ok("a"), std::nullopt, ""},
      {"edit stale", "propose_edit", Json{{"path", "calc.go"}}, true, std::nullopt, wrap(tools::ErrFileChanged, "x"),
       "Didn't edit `calc.go` · the file changed after it was proposed"},
      {"edit outside without approval still notes", "propose_edit", Json{{"path", "../x"}}, false, std::nullopt,
       wrap(workspace::ErrPathEscapesRoot, "x"), "Didn't edit `../x` · outside the workspace, refused"},
      {"write without a path", "write_file", Json::object(), true, ok("Wrote"), std::nullopt,
       "Wrote · approved by you"},
      {"another tool", "mcp_call", Json::object(), true, ok("x"), std::nullopt, "Used mcp_call · approved by you"},
      {"another tool denied", "mcp_call", Json::object(), true, std::nullopt, wrap(tools::ErrDeniedByOperator, "x"),
       "Didn't use mcp_call · denied by you"},
      {"another tool without approval", "mcp_call", Json::object(), false, ok("x"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toolLine(c.tool, c.args, c.needsApproval, c.result, c.err), c.want);
  }
}

TEST(HuntLine, RewritesOnlyAutoApprovedNotes) {
  const struct {
    const char* line;
    bool autoApproved;
    const char* want;
  } cases[] = {
      {"Ran `ls` · approved by you", true, "Ran `ls` · skipped approval (Honey Torvex)"},
      {"Ran `ls` · approved by you · it failed", true, "Ran `ls` · skipped approval (Honey Torvex) · it failed"},
      {"Ran checks · 3 of 3 passed", true, "Ran checks · 3 of 3 passed · skipped approval (Honey Torvex)"},
      {"Ran `ls` · approved by you", false, "Ran `ls` · approved by you"},
      {"", true, ""},
      {"x · skipped approval (Honey Torvex)", true, "x · skipped approval (Honey Torvex)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(huntLine(c.line, c.autoApproved), c.want);
  }
}

Part text(std::string t, std::string sig = "", bool thought = false) {
  Part p;
  p.text = std::move(t);
  p.thoughtSignature = std::move(sig);
  p.thought = thought;
  return p;
}
Part sigOnly(std::string sig) { return text("", std::move(sig)); }
Part call(std::string name) {
  Part p;
  p.functionCall = vertex::FunctionCall{"", std::move(name), Json::object()};
  return p;
}

// render writes parts as "text|sig|thought" or "call:name|sig".
std::vector<std::string> render(const std::vector<Part>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    out.push_back((p.functionCall ? "call:" + p.functionCall->name : p.text) + "|" + p.thoughtSignature +
                  (p.thought ? "|thought" : ""));
  }
  return out;
}

TEST(CompactParts, JoinsTextRunsAndKeepsSignaturesNearWhereTheyCame) {
  const struct {
    const char* name;
    std::vector<std::optional<Part>> in;
    std::vector<std::string> want;
  } cases[] = {
      {"chunks then a signature carrier", {text("Hel"), text("lo"), sigOnly("S1")}, {"Hello|S1"}},
      {"absent and empty parts go", {std::nullopt, text(""), text("a")}, {"a|"}},
      {"a call stays its own part", {text("a"), call("read_file"), text("b")}, {"a|", "call:read_file|", "b|"}},
      {"thoughts do not join answers", {text("t", "", true), text("a")}, {"t||thought", "a|"}},
      {"two signed texts stay apart", {text("a", "S1"), text("b", "S2")}, {"a|S1", "b|S2"}},
      {"a signature moves onto the joined part", {text("a"), text("b", "S2")}, {"ab|S2"}},
      {"a waiting signature rides on the next part", {call("x"), text("", "S0"), call("y")}, {"call:x|S0", "call:y|"}},
      {"a signature waits when the previous part has one",
       {text("a", "S1"), sigOnly("S2"), sigOnly("S3"), call("y")},
       {"a|S1", "call:y|S3"}},
      {"a signature still waiting at the end is lost", {sigOnly("S1")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(compactParts(c.in)), c.want);
  }
}

}  // namespace
}  // namespace driver::internal
