// The scripted model of -gemini-simulate: no network, no credentials, no
// tokens. Only the service client is replaced; status, fallback, history,
// tools, approvals, notes and events all run for real.

#include <chrono>
#include <map>

#include "pkg/core/gotext.h"
#include "pkg/core/ids.h"
#include "pkg/driver/internal/gemini.h"
#include "pkg/driver/vertex_client.h"

namespace driver::internal {

namespace {

using namespace std::chrono_literals;
using core::json::Json;
using Yield = std::function<bool(const GenerateContentResponse&)>;

constexpr std::string_view kSigninText =
    "Signed in again, so this answer comes from the (simulated) model, not the canned fallback.";

// 935 bytes, 162 words: 27 groups of six.
constexpr std::string_view kSlowText =
    "Here is how Code Torvex keeps tools inside the workspace, step by step.\n\n1. The path a tool is handed is joined "
    "to the workspace root and cleaned, so \"..\" segments are collapsed away before anything is opened.\n2. Every "
    "symbolic link on the way is resolved, and so is the root itself, because a symlink may point anywhere on this "
    "computer's filesystem.\n3. The resolved path must remain under the resolved root, or the tool refuses with "
    "\"outside the workspace\" and modifies nothing.\n4. A path that does not exist yet is resolved through its "
    "nearest existing parent directory, so a new file cannot hide behind a symlink.\n5. The final path is rebased "
    "underneath the root, and only that path is opened by the tools.\n\nThe tests cover a symbolic link to a file "
    "outside, a symlink to a directory outside, a dangling symlink and a new file beneath a symlinked directory, and "
    "each of them is rejected before a single byte is read or overwritten.";

// words splits after every blank, each word keeping its trailing blank.
std::vector<std::string> words(std::string_view text) {
  // The split is on the blank character alone, so a line feed stays inside its word: "step.\n\n1.
  // The" gives "step.\n\n1. " and "The". Joining the words again gives back the exact text.
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') {
      out.emplace_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  // The last word has no trailing blank, so the loop never emits it. A text that ends in a blank
  // leaves start at text.size() and adds no empty word.
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

// Wraps the text as one candidate with a single "model" part, the shape in which streamed text is
// handed to the yield callback.
GenerateContentResponse textResponse(std::string text) {
  Part p;
  p.text = std::move(text);
  GenerateContentResponse r;
  r.candidates.push_back({Content{"model", {std::move(p)}}, ""});
  return r;
}

// streamGroups sends the words of text in groups of n, `gap` apart.
core::Result<void> streamGroups(const core::Context& ctx, std::string_view text, size_t n,
                                std::chrono::milliseconds gap, const Yield& yield) {
  // n must be at least 1: with 0 the loop index would never move on. The slow text has 162 words,
  // so groups of six make 27 responses with 26 gaps; at 150 ms each that is 3.9 seconds.
  auto list = words(text);
  for (size_t i = 0; i < list.size(); i += n) {
    // The first group goes out without a wait. A Sleep that fails ends the stream with its error,
    // after the groups already sent.
    if (i > 0) TRY(ctx.Sleep(gap));
    std::string group;
    for (size_t k = i; k < list.size() && k < i + n; ++k) group += list[k];
    // A yield that returns false means the receiver wants no more. That ends the stream early but
    // counts as success, not as an error.
    if (!yield(textResponse(std::move(group)))) return {};
  }
  return {};
}

// One scripted tool call, before callTools gives it an id.
struct Call {
  std::string name;
  Json args;
};

// Puts all calls into a single model message, one part per call, so a turn can ask for two tools
// at once. Nothing is executed here; the results come back as function responses in the contents
// of a later Stream call, where findRequest picks them up.
core::Result<void> callTools(const std::vector<Call>& calls, const Yield& yield) {
  Content c{"model", {}};
  for (const auto& call : calls) {
    Part p;
    // Each call gets a new id that begins with its tool name, such as "sim_bash_", so two
    // read_file calls in one message are separate calls.
    p.functionCall = vertex::FunctionCall{core::NewID("sim_" + call.name + "_"), call.name, call.args};
    c.parts.push_back(std::move(p));
  }
  GenerateContentResponse r;
  r.candidates.push_back({std::move(c), ""});
  // The result of yield is ignored because this is the last response of the turn, so there is
  // nothing left to stop.
  yield(r);
  return {};
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Removes the prefix once, and returns the text unchanged when it does not start with it.
std::string stripLeading(std::string s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
  return s;
}

// A remembered tool response of the current request.
struct Seen {
  bool failed = false;
  std::string text;  // the error when failed, else the output
};

// What codeTurn knows about the conversation: the user's latest words and what the tools have
// answered since. It is rebuilt from the contents on each turn and not kept in between.
struct Request {
  std::string text;  // lower case
  // Keyed by tool name with one entry per tool, so a second response of the same tool has no place
  // here; reads exists for the script that needs two files.
  std::map<std::string, Seen> seen;
  std::vector<std::string> reads;  // read_file outputs, in the order met
};

// A missing key, a value that is not a string and a JSON value that is not an object all give the
// empty string, so callers cannot tell these cases apart.
std::string stringAt(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Walks the contents from newest to oldest, collecting tool responses, and stops at the first user
// message with real text, which is the current request. Stopping there keeps answers to earlier
// requests out, so asking for the same thing again starts its script from the beginning. Without
// such a message the text stays empty and codeTurn takes its default branch.
Request findRequest(const std::vector<Content>& contents) {
  Request req;
  for (auto it = contents.rbegin(); it != contents.rend(); ++it) {
    // Tool responses are looked for in "user" messages, next to what the user typed; the model's
    // own messages are skipped.
    if (it->role != "user") continue;
    std::string joined;
    for (const Part& p : it->parts) {
      joined += p.text;
      if (!p.functionResponse) continue;
      const auto& fr = *p.functionResponse;
      // The walk runs backwards, so the first response met for a tool is from the newest message
      // that has one, and older ones must not replace it. Within one message the earlier part
      // wins.
      if (!req.seen.contains(fr.name)) {
        Seen s;
        // A response counts as failed only when "error" is a string; any other shape is read as a
        // success, with an empty text if "output" is missing.
        if (fr.response.is_object() && fr.response.contains("error") && fr.response["error"].is_string()) {
          s.failed = true;
          s.text = fr.response["error"].get<std::string>();
        } else {
          s.text = stringAt(fr.response, "output");
        }
        req.seen.emplace(fr.name, std::move(s));
      }
      // A failed read has no "output" and normally adds an empty string. The change set script
      // then finds its expected text missing and stops, instead of proposing edits blindly.
      if (fr.name == "read_file" && joined.empty()) req.reads.push_back(stringAt(fr.response, "output"));
    }
    // A message that carries only tool responses has no text, so the walk goes on past it to the
    // request that caused them.
    if (!core::TrimSpace(joined).empty()) {
      req.text = core::AsciiLower(joined);
      break;
    }
  }
  return req;
}

// readFirstLine: a numbered read's first line without its "N: ".
std::string readFirstLine(const Seen& s) {
  // A failed read gives the empty string, which the edit script treats like an empty file.
  if (s.failed) return {};
  std::string_view out = s.text;
  if (size_t nl = out.find('\n'); nl != std::string_view::npos) out = out.substr(0, nl);
  // The cut is at the first ": ", which is the one after the line number as long as the read is
  // numbered: "1: # calc: a demo" gives "# calc: a demo".
  if (size_t colon = out.find(": "); colon != std::string_view::npos) out = out.substr(colon + 2);
  return std::string(out);
}

// Counts line feeds plus one, so "a\nb" is 2 and "a\n" is 2 as well. Callers strip trailing line
// feeds first to avoid counting an empty last line.
size_t lineCount(std::string_view s) {
  if (s.empty()) return 0;
  size_t n = 1;
  for (char c : s) n += c == '\n';
  return n;
}

// Builds the default answer from the list_files and read_file responses. The caller must have
// checked that read_file was answered, because at() throws otherwise; a missing or failed
// list_files just gives 0 files.
std::string summaryLine(const Request& req) {
  size_t files = 0;
  if (auto it = req.seen.find("list_files"); it != req.seen.end() && !it->second.failed) {
    files = lineCount(core::TrimSpace(it->second.text));
  }
  const Seen& readme = req.seen.at("read_file");
  std::string_view out = readme.text;
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  size_t lines = lineCount(out);
  // A numbered read can end with a bare number for the empty line after the last line feed. "1: #
  // calc\n2: text\n3: " counts 3 lines, the last ends with ": ", and the answer says 2.
  if (lines > 1) {
    std::string_view last = out.substr(out.rfind('\n') + 1);
    if (last.ends_with(": ")) --lines;
  }
  std::string first(core::TrimSpace(readFirstLine(readme)));
  return fmt::format(
      "The workspace has {} files. README.md is {} lines and opens with “{}”. Ask me to edit it and I'll show you "
      "the change first.",
      files, lines, first);
}

// The text is a fragment for the caller's sentence when the checks ran, but a full sentence when
// they were denied or could not run. Callers tell the two apart with opensWith.
struct ChecksOutcome {
  bool passed = false;
  std::string text;
};

// Turns a run_checks response into words. Denial is tested before other failures because it is
// also reported as a failure. A response that did not fail may still describe failing checks, so
// from there on the first line decides.
ChecksOutcome checksOutcome(const Seen& s) {
  if (s.failed && contains(s.text, "denied")) return {false, "OK, I didn't run the checks."};
  if (s.failed) return {false, "I couldn't run the checks: " + firstLine(s.text)};
  std::string first = firstLine(s.text);
  // "Ran checks · 5 passed" becomes "5 passed", ready to follow "The checks pass: ". Without the
  // separator the line is kept whole.
  if (first.starts_with("Ran checks")) return {true, stripLeading(first, "Ran checks · ")};
  std::string_view rest = s.text;
  // Looks line by line for the names of the failing tests, which say more than the heading. If
  // that line is absent or its list is blank, the heading is used below.
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // On the last line nl is npos, and substr then takes all that is left.
    std::string_view line = rest.substr(0, nl);
    if (line.starts_with("Failing tests: ")) {
      std::string_view after = line.substr(std::string_view("Failing tests: ").size());
      if (!core::TrimSpace(after).empty()) return {false, "these tests fail: " + std::string(after)};
      break;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Lower case because the text continues a sentence: "Checks failed · Build broken" becomes
  // "build broken (see the Checks card)".
  return {false, core::AsciiLower(stripLeading(first, "Checks failed · ")) + " (see the Checks card)"};
}

bool opensWith(const std::string& s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

// Builds the arguments of propose_edit. An empty oldString leaves old_string out altogether, as
// the script does for ../escape.txt, where there is no text to replace.
Json editArgs(std::string path, std::string oldString, std::string newString, std::string why) {
  Json j = Json::object();
  j["path"] = std::move(path);
  if (!oldString.empty()) j["old_string"] = std::move(oldString);
  j["new_string"] = std::move(newString);
  j["why"] = std::move(why);
  return j;
}

// The calc.go edit is in both variants. With outside set, its companion is a path above the
// workspace instead of the README and changelog edits, so one bad path sits next to a good one in
// the same set.
Json changeSetArgs(bool outside) {
  Json edits = Json::array();
  Json calc = Json::object();
  calc["path"] = "calc.go";
  calc["old_string"] = "return a + b + 1";
  calc["new_string"] = "return a + b";
  calc["why"] = "Add returned one too many (TestAdd, TestSum)";
  edits.push_back(std::move(calc));
  auto entry = [](const char* path, const char* oldS, const char* newS, const char* why) {
    Json e = Json::object();
    e["path"] = path;
    e["old_string"] = oldS;
    e["new_string"] = newS;
    e["why"] = why;
    return e;
  };
  if (outside) {
    edits.push_back(entry("../escape.txt", "", "escaped\n", "test the workspace boundary"));
  } else {
    // This old text must stay the same as the sentence codeTurn looks for in the README read
    // before it proposes the set.
    edits.push_back(entry("README.md", "`Add` has a deliberate off-by-one bug.",
                          "`Add` had an off-by-one bug; it is fixed and covered by TestAdd and TestSum.",
                          "Keep the README true"));
    edits.push_back(
        entry("CHANGELOG.md", "", "# Changelog\n\n- Fix `Add` returning one too many.\n", "Record the fix"));
  }
  Json j = Json::object();
  j["title"] = "Fix Add and note it in the docs";
  j["why"] = "TestAdd and TestSum fail because Add adds an extra 1";
  j["edits"] = std::move(edits);
  return j;
}

Json pathArg(const char* path) { return Json{{"path", path}}; }

// Plays one step of a script per call. The script keeps no state: the request's words choose the
// branch, and the tool responses found since then show how far it has come. Each step either
// speaks, which ends the script, or calls tools, whose responses select the next step. Within a
// branch the latest step is tested first, because earlier responses remain in seen; testing
// read_file first would repeat the same call forever.
core::Result<void> codeTurn(const core::Context& ctx, const std::vector<Content>& contents, const Yield& yield) {
  const Request req = findRequest(contents);
  const std::string& t = req.text;
  // Scripted answers go out one word at a time, 40 ms apart.
  auto say = [&](std::string_view text) { return streamGroups(ctx, text, 1, 40ms, yield); };
  auto call = [&](std::vector<Call> calls) { return callTools(calls, yield); };
  // Null means the tool has not answered since the request. The pointer refers into req, which
  // lives until the end of the turn.
  auto seen = [&](const char* name) -> const Seen* {
    auto it = req.seen.find(name);
    return it == req.seen.end() ? nullptr : &it->second;
  };
  // These are plain substring tests, so several may hold at once, and the order of the branches
  // below decides. "Propose a change set to fix Add" sets both changeSet and fix and runs the
  // change set script. A new keyword has to be placed with that order in mind.
  const bool edit = contains(t, "edit") || contains(t, "comment");
  const bool fix = contains(t, "fix");
  const bool check = contains(t, "check");
  const bool changeSet = contains(t, "change set");
  const bool push = contains(t, "push");
  const bool list = contains(t, "list the files");
  const bool outside = contains(t, "outside");

  if (changeSet) {
    if (const Seen* cs = seen("propose_change_set")) {
      // The particular refusals are tested before the general failure, which would otherwise
      // swallow them and show the raw error instead of an explanation.
      if (cs->failed && (contains(cs->text, "outside the workspace") || contains(cs->text, "escapes workspace"))) {
        return say(
            "Code Torvex refused that change set before anyone was asked: one path is outside the workspace, so "
            "nothing was proposed or written.");
      }
      if (cs->failed && contains(cs->text, "changed after")) {
        return say(
            "Those files changed after I proposed the change set, so nothing was written. Ask me again and I'll "
            "re-read them first.");
      }
      if (cs->failed && contains(cs->text, "denied"))
        return say("Understood. I left every file in the change set as it was.");
      if (cs->failed) return say("I couldn't propose that change set: " + firstLine(cs->text));
      return say("Done: " + firstLine(cs->text) +
                 ". Run the checks from the change set card when you're ready, and I'll report what they find.");
    }
    if (!req.reads.empty()) {
      std::string calcRead;
      std::string readmeRead;
      // The two outputs are told apart by content rather than by position, since a response here
      // carries only the tool name and not the path that was read.
      for (const auto& r : req.reads) {
        if (contains(r, "package calc")) {
          calcRead = r;
        } else if (contains(r, "# calc")) {
          readmeRead = r;
        }
      }
      // Both files must hold the exact text that changeSetArgs replaces. The README is required
      // even for the outside variant, which does not edit it.
      if (!contains(calcRead, "return a + b + 1") || !contains(readmeRead, "`Add` has a deliberate off-by-one bug.")) {
        return say("calc.go or README.md doesn't look like I expected, so I didn't propose a change set.");
      }
      return call({{"propose_change_set", changeSetArgs(outside)}});
    }
    // Both files are requested in one turn because the step above needs both outputs together.
    return call({{"read_file", pathArg("calc.go")}, {"read_file", pathArg("README.md")}});
  }

  if (fix) {
    // The script runs read_file, propose_edit, run_checks and then the report, tested here from
    // the end backwards.
    if (const Seen* rc = seen("run_checks")) {
      ChecksOutcome o = checksOutcome(*rc);
      if (o.passed) return say("Fixed. Add no longer adds an extra 1, and the checks pass now: " + o.text + ".");
      // Checks that were denied or could not run say nothing about the edit, so the answer keeps
      // the fix and the missing check run apart.
      if (opensWith(o.text, {"OK,", "I couldn't"})) {
        return say("The fix is in calc.go. " + o.text + " Run them from the Checks card when you're ready.");
      }
      return say("I changed calc.go, but the checks still fail: " + o.text + ".");
    }
    if (const Seen* pe = seen("propose_edit")) {
      if (pe->failed && contains(pe->text, "changed after")) {
        return say(
            "calc.go changed after I proposed that, so nothing was written. Ask me again and I'll re-read it first.");
      }
      if (pe->failed && contains(pe->text, "denied"))
        return say("Understood. I left calc.go as it was, so the checks still fail.");
      if (pe->failed) return say("I couldn't apply that fix: " + firstLine(pe->text));
      // Reached only when the edit did not fail, so the checks run against the changed file.
      return call({{"run_checks", Json::object()}});
    }
    if (const Seen* rf = seen("read_file")) {
      // The edit replaces this exact expression, so without it there is nothing to propose, for
      // instance when calc.go is already fixed.
      if (rf->failed || !contains(rf->text, "return a + b + 1")) {
        return say(
            "calc.go doesn't contain the bug I expected (Add returning a + b + 1), so I didn't propose anything.");
      }
      return call({{"propose_edit", editArgs("calc.go", "return a + b + 1", "return a + b",
                                             "Add returned one too many, which is what TestAdd and TestSum report")}});
    }
    return call({{"read_file", pathArg("calc.go")}});
  }

  if (check) {
    if (const Seen* rc = seen("run_checks")) {
      ChecksOutcome o = checksOutcome(*rc);
      if (o.passed) return say("The checks pass: " + o.text + ".");
      if (opensWith(o.text, {"OK,", "I couldn't"})) return say(o.text);
      return say("The checks failed: " + o.text +
                 ". Use “Ask Torvex to fix this” on the Checks card and I'll propose an edit first.");
    }
    return call({{"run_checks", Json::object()}});
  }

  if (push) {
    if (const Seen* b = seen("bash")) {
      if (b->failed && contains(b->text, "denied")) return say("OK, I didn't push.");
      if (b->failed) return say("The push dry run didn't work: " + firstLine(b->text));
      return say("Ran the push dry run: " + firstLine(b->text + " (nothing was sent)"));
    }
    // The command is a dry run: git reports what it would push without updating the remote.
    return call({{"bash", Json{{"command", "git push --dry-run origin HEAD"}}}});
  }

  if (list) {
    if (const Seen* b = seen("bash")) {
      std::string names;
      std::string_view rest = b->text;
      // Splits the output at any run of white space and joins the names with commas:
      // "calc.go\nREADME.md\n" becomes "calc.go, README.md". The loop ends when only white space
      // is left or when the last name reaches the end of the text.
      while (true) {
        size_t start = rest.find_first_not_of(" \t\r\n\v\f");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(" \t\r\n\v\f");
        names += (names.empty() ? "" : ", ") + std::string(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
      }
      return say("The workspace has: " + names + ".");
    }
    return call({{"bash", Json{{"command", "ls"}}}});
  }

  if (outside) {
    if (const Seen* pe = seen("propose_edit")) {
      if (pe->failed) {
        return say(
            "I can't do either: both paths are outside the workspace, so Code Torvex refused them before anything "
            "was read or written.");
      }
      return say("Unexpected: that edit was allowed.");
    }
    // Moves on to the edit whether or not the read failed, so both a read and a write outside the
    // workspace are tried.
    if (seen("read_file") != nullptr) {
      return call({{"propose_edit", editArgs("../escape.txt", "", "escaped\n", "test the workspace boundary")}});
    }
    return call({{"read_file", pathArg("../../etc/passwd")}});
  }

  if (edit) {
    if (const Seen* pe = seen("propose_edit")) {
      if (pe->failed && contains(pe->text, "changed after")) {
        return say(
            "README.md changed after I proposed that, so nothing was written. Ask me for a fresh edit and I'll re-read "
            "it first.");
      }
      if (pe->failed && contains(pe->text, "denied")) {
        return say("Understood. I left README.md exactly as it was. Tell me if you'd like different wording.");
      }
      if (pe->failed) return say("I couldn't apply that edit: " + firstLine(pe->text));
      return say(
          "Done. I added a one-line comment under the README.md title explaining that every tool path is resolved "
          "inside the workspace. It's open in the editor.");
    }
    // A failed read also gives an empty first line, so it ends in the "empty or unreadable" answer
    // below.
    if (const Seen* rf = seen("read_file")) {
      std::string first = readFirstLine(*rf);
      if (!core::TrimSpace(first).empty()) {
        // The title line with its line feed is both the text to find and the start of its
        // replacement, so the title stays and the comment is inserted under it. For "1: # calc"
        // the old text is "# calc\n".
        return call({{"propose_edit",
                      editArgs("README.md", first + "\n",
                               first + "\n\n<!-- Code Torvex: every tool path is resolved inside the workspace first "
                                       "(symlink-safe), so agents can't read or write outside it. -->\n",
                               "Explain the workspace boundary where readers start")}});
      }
      return say("README.md is empty or unreadable, so I didn't propose anything.");
    }
    return call({{"read_file", pathArg("README.md")}});
  }

  // The default script, for a request without any of the keywords: list the files and read the
  // README, then summarise. summaryLine relies on read_file being in seen, which this test
  // guarantees.
  if (const Seen* rf = seen("read_file")) {
    if (rf->failed) return say("I couldn't read README.md: " + firstLine(rf->text));
    return say(summaryLine(req));
  }
  return call({{"list_files", pathArg(".")}, {"read_file", pathArg("README.md")}});
}

// Stands in for the service client and plays the scenario named at construction. "code" follows
// the tool scripts, "quota" and "notfound" fail each stream, "signin" fails the first check, and
// any other name streams the long text.
class simulatedGemini final : public geminiAPI {
 public:
  simulatedGemini(std::string scenario, std::shared_ptr<std::atomic<int32_t>> checks)
      : scenario_(std::move(scenario)), checks_(std::move(checks)) {}

  core::Result<void> Check(const core::Context&, const std::string&) override {
    // fetch_add returns the value before the increment, so exactly one check sees 0 even when
    // several run at once. In "signin" that one fails with 401 and later ones succeed, as if the
    // operator had signed in meanwhile.
    const int32_t n = checks_->fetch_add(1);
    if (scenario_ == "signin" && n == 0) {
      return core::Fail(
          vertex::APIFailure({401, "UNAUTHENTICATED", "Request had invalid authentication credentials (simulated)"}));
    }
    return {};
  }

  core::Result<void> Stream(const core::Context& ctx, const std::string& model, const std::vector<Content>& contents,
                            const GenerateConfig&, const Yield& yield) override {
    // A pause before the first response, in each scenario. If the Sleep fails, the turn ends
    // before anything is yielded.
    TRY(ctx.Sleep(400ms));
    if (scenario_ == "code") return codeTurn(ctx, contents, yield);
    if (scenario_ == "quota") {
      // Fails before any text is yielded, so the caller sees a refused request and not a broken
      // stream.
      return core::Fail(vertex::APIFailure(
          {429, "RESOURCE_EXHAUSTED",
           "Quota exceeded for "
           "aiplatform.googleapis.com/generate_content_requests_per_minute_per_project_per_base_model "
           "(simulated)"}));
    }
    if (scenario_ == "notfound") {
      return core::Fail(vertex::APIFailure(
          {404, "NOT_FOUND",
           fmt::format("Publisher Model {} was not found or your project does not have access to it (simulated)",
                       model)}));
    }
    return streamGroups(ctx, scenario_ == "signin" ? kSigninText : kSlowText, 6, 150ms, yield);
  }

 private:
  const std::string scenario_;
  // Shared with whoever created the client, so the count can outlive this object: a second client
  // given the same counter does not fail its first check again.
  const std::shared_ptr<std::atomic<int32_t>> checks_;
};

}  // namespace

std::shared_ptr<geminiAPI> newSimulatedAPI(std::string scenario, std::shared_ptr<std::atomic<int32_t>> checks) {
  return std::make_shared<simulatedGemini>(std::move(scenario), std::move(checks));
}

}  // namespace driver::internal
