/*
 * Decides whether a command, given as words, is made up of a listed program, a listed subcommand
 * and listed flags. commandFlagsOK picks the rule by the program name: go and find have walkers of
 * their own, script runners are matched by their exact words, and the others are tested by a
 * FlagSpec. The tables are allowlists, so an unknown program or an unlisted flag gives false.
 * Words are compared as given; nothing here removes quotes or expands variables. The tables are
 * built on first use and only read afterwards, so no call affects the next.
 */
#include "pkg/approvals/readonly_commands.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

namespace approvals::internal {

namespace {

using Names = std::vector<std::string_view>;

// The allowed flags of one program or subcommand.
struct FlagSpec {
  // The tables below fill these fields with designated initializers, which must follow the order
  // of declaration, so moving a field breaks them.
  std::string_view shortFlags{};  // short flags without a value
  std::string_view shortVal{};    // short flags that take a value
  Names longFlags{};              // long flags without a value ("=value" attached is accepted too)
  Names longVal{};                // long flags that take a value, attached by "=" or as the next word
  bool num = false;               // "-" followed only by digits (a count such as -20)
  bool dd = false;                // "--" allowed; it ends the test with success
  bool noPos = false;             // no positional word allowed

  // Tests the words from index from onwards; the caller has matched those before it. With no words
  // left there is nothing to refuse and the answer is true, so a plain "ls" passes.
  bool ok(const std::vector<std::string>& words, size_t from) const;
};

// Compares whole names, so a shortened long flag, which many programs accept, is refused: --recurs
// does not stand for --recursive.
bool contains(const Names& names, std::string_view w) {
  return std::find(names.begin(), names.end(), w) != names.end();
}

bool FlagSpec::ok(const std::vector<std::string>& words, size_t from) const {
  for (size_t i = from; i < words.size(); ++i) {
    std::string_view w = words[i];
    // Words after an accepted "--" are operands and are not looked at, even if they begin with a
    // dash. Where dd is false the separator itself is refused, so "cargo clippy -- -D warnings"
    // fails here.
    if (w == "--") return dd;
    if (w.starts_with("--")) {
      // Without "=" eq is npos and substr keeps the whole word; "--lines=5" gives the name
      // --lines.
      const size_t eq = w.find('=');
      const std::string_view name = w.substr(0, eq);
      // The value is skipped unread, so it may begin with a dash and is not subject to noPos: "git
      // branch --sort -committerdate" passes, while the second word alone would be refused. A
      // value flag at the end of the words has no value and fails.
      if (contains(longVal, name)) {
        if (eq == std::string_view::npos) {
          if (i + 1 >= words.size()) return false;
          ++i;  // the next word is the value
        }
        continue;
      }
      // A flag from this list does not take the next word with it. In "git log --max-count 5" the
      // 5 is judged as a positional word and passes because log allows those; under noPos it would
      // be refused.
      if (contains(longFlags, name)) continue;
      return false;
    }
    // A lone "-" is an operand, by custom standard input, and has to be caught here so that
    // cluster is not empty below.
    if (w == "-" || !w.starts_with("-")) {
      if (noPos) return false;
      continue;
    }
    const std::string_view cluster = w.substr(1);
    // The count must fill the whole word: for head, -20 passes here, while -20q goes on to the
    // letters and is refused at the 2.
    if (num && std::all_of(cluster.begin(), cluster.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    for (size_t k = 0; k < cluster.size(); ++k) {
      const char c = cluster[k];
      // Value letters are looked up before plain ones, because such a letter ends the cluster. In
      // -n5 the 5 belongs to n and is not tested as a flag; in -qn the n is last, so the value is
      // the next word.
      if (shortVal.find(c) != std::string_view::npos) {
        if (k + 1 == cluster.size()) {
          if (i + 1 >= words.size()) return false;
          ++i;  // the next word is the value
        }
        break;  // characters after a value flag are its value
      }
      if (shortFlags.find(c) == std::string_view::npos) return false;
    }
  }
  return true;
}

// Flags that change what a program does beyond printing are left out and thereby refused: tree -o
// writes a file, rg --pre runs a program, and tail -f does not end by itself. Check a flag for
// such effects before adding it, and put it in the value list if it takes the next word, or that
// word will be judged on its own. The keys are views of string literals, so they stay valid as
// long as the program runs.
const std::map<std::string_view, FlagSpec>& simpleCommandSpecs() {
  static const std::map<std::string_view, FlagSpec> specs = {
      {"pwd", {.noPos = true}},
      {"true", {.noPos = true}},
      {"echo", {.shortFlags = "neE"}},
      {"ls",
       {.shortFlags = "laAhRrtS1dFGinpsUuc",
        .longFlags = {"--all", "--almost-all", "--human-readable", "--recursive", "--color", "--classify", "--reverse",
                      "--size", "--sort", "--group-directories-first", "--directory", "--inode", "--numeric-uid-gid"}}},
      {"cat",
       {.shortFlags = "nbsAvETet",
        .longFlags = {"--number", "--number-nonblank", "--squeeze-blank", "--show-all", "--show-ends", "--show-tabs"}}},
      {"head",
       {.shortFlags = "qv",
        .shortVal = "nc",
        .longFlags = {"--quiet", "--silent", "--verbose"},
        .longVal = {"--lines", "--bytes"},
        .num = true}},
      {"tail",
       {.shortFlags = "qv",
        .shortVal = "nc",
        .longFlags = {"--quiet", "--silent", "--verbose"},
        .longVal = {"--lines", "--bytes"},
        .num = true}},
      {"wc", {.shortFlags = "lwcmL", .longFlags = {"--lines", "--words", "--bytes", "--chars", "--max-line-length"}}},
      {"grep",
       {.shortFlags = "rinlLcwxvEFHhosqIzZT",
        .shortVal = "ABCemf",
        .longFlags = {"--recursive",
                      "--ignore-case",
                      "--line-number",
                      "--files-with-matches",
                      "--files-without-match",
                      "--count",
                      "--word-regexp",
                      "--line-regexp",
                      "--invert-match",
                      "--extended-regexp",
                      "--fixed-strings",
                      "--basic-regexp",
                      "--with-filename",
                      "--no-filename",
                      "--only-matching",
                      "--no-messages",
                      "--quiet",
                      "--silent",
                      "--color",
                      "--colour",
                      "--null",
                      "--null-data",
                      "--initial-tab",
                      "--binary-files",
                      "--byte-offset"},
        .longVal = {"--include", "--exclude", "--exclude-dir", "--regexp", "--max-count", "--context",
                    "--before-context", "--after-context", "--file"},
        .dd = true}},
      {"rg",
       {.shortFlags = "iSsnNlcwxvFoHuqUp",
        .shortVal = "egtTABCmMjE",
        .longFlags = {"--hidden",
                      "--no-ignore",
                      "--no-ignore-vcs",
                      "--files",
                      "--json",
                      "--count",
                      "--count-matches",
                      "--files-with-matches",
                      "--files-without-match",
                      "--fixed-strings",
                      "--ignore-case",
                      "--smart-case",
                      "--case-sensitive",
                      "--word-regexp",
                      "--line-regexp",
                      "--invert-match",
                      "--line-number",
                      "--no-line-number",
                      "--only-matching",
                      "--no-heading",
                      "--heading",
                      "--with-filename",
                      "--no-filename",
                      "--color",
                      "--colour",
                      "--stats",
                      "--vimgrep",
                      "--no-messages",
                      "--quiet",
                      "--trim",
                      "--column",
                      "--multiline",
                      "--sort",
                      "--sortr",
                      "--pretty",
                      "--type-list",
                      "--unrestricted"},
        .longVal = {"--glob", "--iglob", "--type", "--type-not", "--regexp", "--context", "--before-context",
                    "--after-context", "--max-count", "--max-columns", "--max-depth", "--max-filesize", "--threads",
                    "--encoding"},
        .dd = true}},
      {"tree",
       {.shortFlags = "adfiCnFpshDu",
        .shortVal = "LIP",
        .longFlags = {"--noreport", "--dirsfirst", "--gitignore"},
        .longVal = {"--filelimit"}}},
      {"diff",
       {.shortFlags = "uqNwbBiyats",
        .shortVal = "UC",
        .longFlags = {"--brief", "--unified", "--color", "--strip-trailing-cr", "--side-by-side", "--ignore-all-space",
                      "--ignore-space-change", "--ignore-blank-lines", "--ignore-case", "--new-file", "--text",
                      "--report-identical-files", "--minimal", "--suppress-common-lines", "--no-dereference"}}},
      {"stat", {.shortFlags = "t", .shortVal = "c", .longFlags = {"--terse"}, .longVal = {"--format", "--printf"}}},
      {"file",
       {.shortFlags = "biNp", .longFlags = {"--brief", "--mime", "--mime-type", "--mime-encoding", "--no-pad"}}},
  };
  return specs;
}

// Keyed by the word after git. Left out are, for example, --output of diff, log and show, which
// writes a file, and -O of grep, which opens a pager. branch has noPos because a plain name
// creates a branch: "git branch topic" is refused, while "git branch --contains topic" passes with
// topic as the flag's value. The repository's own settings play no part in this test.
const std::map<std::string_view, FlagSpec>& gitSubcommandSpecs() {
  static const std::map<std::string_view, FlagSpec> specs = {
      {"status",
       {.shortFlags = "sbuv",
        .longFlags = {"--short", "--branch", "--porcelain", "--untracked-files", "--ignored", "--long", "--verbose",
                      "--show-stash", "--ahead-behind", "--no-ahead-behind", "--renames", "--no-renames"},
        .dd = true}},
      {"diff",
       {.shortFlags = "wbRap",
        .shortVal = "U",
        .longFlags = {"--stat",
                      "--name-only",
                      "--name-status",
                      "--cached",
                      "--staged",
                      "--numstat",
                      "--shortstat",
                      "--word-diff",
                      "--color",
                      "--no-color",
                      "--no-ext-diff",
                      "--no-textconv",
                      "--summary",
                      "--check",
                      "--ignore-space-change",
                      "--ignore-all-space",
                      "--ignore-blank-lines",
                      "--minimal",
                      "--patience",
                      "--histogram",
                      "--unified",
                      "--diff-filter",
                      "--relative",
                      "--dirstat",
                      "--patch",
                      "--raw",
                      "--merge-base",
                      "--find-renames",
                      "--exit-code",
                      "--quiet",
                      "--no-index"},
        .dd = true}},
      {"log",
       {.shortFlags = "pwi",
        .shortVal = "n",
        .longFlags = {"--oneline",     "--graph",        "--stat",          "--format",  "--pretty",    "--since",
                      "--until",       "--after",        "--before",        "--author",  "--grep",      "--patch",
                      "--name-only",   "--name-status",  "--decorate",      "--all",     "--reverse",   "--no-merges",
                      "--merges",      "--first-parent", "--abbrev-commit", "--date",    "--max-count", "--follow",
                      "--no-ext-diff", "--no-textconv",  "--shortstat",     "--numstat", "--no-color",  "--color",
                      "--skip"},
        .num = true,
        .dd = true}},
      {"show",
       {.shortFlags = "sp",
        .longFlags = {"--stat", "--name-only", "--name-status", "--oneline", "--format", "--pretty", "--patch",
                      "--no-patch", "--quiet", "--no-ext-diff", "--no-textconv", "--shortstat", "--numstat",
                      "--abbrev-commit", "--color", "--no-color", "--date"},
        .dd = true}},
      {"rev-parse",
       {.shortFlags = "q",
        .longFlags = {"--abbrev-ref", "--short", "--show-toplevel", "--git-dir", "--is-inside-work-tree", "--verify",
                      "--quiet", "--symbolic-full-name", "--show-prefix", "--show-cdup"},
        .dd = true}},
      {"ls-files",
       {.shortFlags = "modsckzt",
        .longFlags = {"--others", "--exclude-standard", "--cached", "--modified", "--deleted", "--stage", "--ignored",
                      "--directory", "--full-name", "--error-unmatch"},
        .dd = true}},
      {"blame",
       {.shortFlags = "wsenlcfp",
        .shortVal = "L",
        .longFlags = {"--porcelain", "--line-porcelain", "--show-name", "--show-number", "--date"},
        .dd = true}},
      {"grep",
       {.shortFlags = "nilwvcEFIhH",
        .shortVal = "eABC",
        .longFlags = {"--cached", "--untracked", "--no-index", "--line-number", "--ignore-case", "--files-with-matches",
                      "--word-regexp", "--invert-match", "--count", "--extended-regexp", "--fixed-strings", "--break",
                      "--heading"},
        .longVal = {"--max-depth"},
        .dd = true}},
      {"shortlog",
       {.shortFlags = "sne",
        .longFlags = {"--summary", "--numbered", "--email", "--all", "--since", "--until"},
        .dd = true}},
      {"describe", {.longFlags = {"--tags", "--always", "--long", "--dirty", "--abbrev", "--all", "--exact-match"}}},
      {"branch",
       {.shortFlags = "avr",
        .longFlags = {"--list", "--show-current", "--all", "--remotes", "--verbose", "--no-color", "--color"},
        .longVal = {"--contains", "--no-contains", "--merged", "--no-merged", "--sort", "--format", "--points-at"},
        .noPos = true}},
  };
  return specs;
}

// Used for pytest and for python -m pytest. Not listed are -p, which loads a plugin, and -c, which
// selects another configuration file. r takes a value, so in -rA the A is not tested as a flag.
const FlagSpec& pytestSpec() {
  static const FlagSpec spec{
      .shortFlags = "qvxsl",
      .shortVal = "kmr",
      .longFlags = {"--lf", "--ff", "--last-failed", "--failed-first", "--co", "--collect-only", "--exitfirst",
                    "--quiet", "--verbose", "--no-header", "--strict-markers", "--showlocals"},
      .longVal = {"--maxfail", "--tb", "--durations", "--deselect", "--ignore"}};
  return spec;
}

// One list serves build, test, check and clippy, so a flag added for one of them is accepted for
// the other three. --fix, with which clippy edits sources, is not listed.
const FlagSpec& cargoSpec() {
  static const FlagSpec spec{
      .shortFlags = "qv",
      .shortVal = "pj",
      .longFlags = {"--release", "--quiet", "--verbose", "--all-targets", "--workspace", "--lib", "--tests", "--bins",
                    "--all-features", "--no-default-features", "--locked", "--offline", "--frozen"},
      .longVal = {"--package", "--features", "--test", "--bin", "--jobs"}};
  return spec;
}

// -w, which rewrites files in place, is not listed. The caller adds a condition that the spec
// cannot express: -l or -d has to be present.
const FlagSpec& gofmtSpec() {
  static const FlagSpec spec{.shortFlags = "ldse"};
  return spec;
}

// The caller tests from index 1, so --test is listed here although it is what selected this spec.
// With no short flags at all, -e and -r, which run or load code, are refused.
const FlagSpec& nodeTestSpec() {
  static const FlagSpec spec{.longFlags = {"--test", "--test-only"}, .longVal = {"--test-name-pattern"}};
  return spec;
}

// A go flag name and whether it takes a value.
using GoFlags = std::vector<std::pair<std::string_view, bool>>;

// Names are kept without dashes because go treats -race and --race alike. The list serves build
// directly and is copied into the test list, so an addition opens the flag for both. Left out are
// -o, which chooses where the binary is written, and -toolexec, which runs a program.
const GoFlags& goBuildFlags() {
  static const GoFlags flags = {{"v", false}, {"race", false}, {"tags", true}, {"trimpath", false},
                                {"a", false}, {"n", false},    {"x", false},   {"p", true}};
  return flags;
}

// The lists are function-local statics, so the returned reference stays valid after the call. An
// unknown subcommand gets the empty list, with which goFlags refuses flags but still accepts plain
// words; commandFlagsOK therefore turns such names away before it asks.
const GoFlags& goSubFlags(std::string_view sub) {
  static const GoFlags none;
  // Starts from a copy of the build flags, so -race and -tags work for test too. -exec, which runs
  // a program, and -coverprofile, which writes a file, are not added.
  static const GoFlags test = [] {
    GoFlags f = goBuildFlags();
    f.insert(f.end(), {{"run", true},
                       {"count", true},
                       {"short", false},
                       {"timeout", true},
                       {"cover", false},
                       {"covermode", true},
                       {"bench", true},
                       {"benchmem", false},
                       {"benchtime", true},
                       {"failfast", false},
                       {"json", false},
                       {"cpu", true},
                       {"parallel", true},
                       {"list", true},
                       {"shuffle", true},
                       {"skip", true}});
    return f;
  }();
  static const GoFlags vet = {{"v", false}, {"tags", true}, {"json", false}};
  static const GoFlags list = {{"m", false},    {"json", false}, {"f", true},
                               {"deps", false}, {"test", false}, {"e", false}};
  static const GoFlags version = {{"m", false}, {"v", false}};
  if (sub == "build") return goBuildFlags();
  if (sub == "test") return test;
  if (sub == "vet") return vet;
  if (sub == "list") return list;
  if (sub == "version") return version;
  return none;
}

// Tests flags wherever they stand, also after a package. In "go test ./... -run TestX -v" the
// pattern ./... is skipped, run takes TestX and v stands alone. Letters are not clustered as in
// FlagSpec::ok: -vx is looked up as the single name vx and refused.
bool goFlags(const std::vector<std::string>& words, size_t from, const GoFlags& set) {
  for (size_t i = from; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (!w.starts_with("-")) continue;
    if (w == "-" || w == "--") return false;
    std::string_view name = w;
    while (!name.empty() && name[0] == '-') name.remove_prefix(1);
    // Has to be read before the name is cut at "=". For --run=TestX the name becomes run with its
    // value attached, so the next word is not consumed and is tested on its own.
    const bool attached = name.find('=') != std::string_view::npos;
    name = name.substr(0, name.find('='));
    auto it = std::find_if(set.begin(), set.end(), [&](const auto& f) { return f.first == name; });
    // This also stops -args, after which go test would hand the remaining words to the test
    // binary.
    if (it == set.end()) return false;
    if (it->second && !attached) {
      if (i + 1 >= words.size()) return false;
      ++i;  // the next word is the value
    }
  }
  return true;
}

// Accepts find when its dashed words are tests, operators or printing actions from the list.
// Actions such as -delete, -exec and -fprint are not listed and end the walk with false. The
// comparison is exact, so -newermt is not taken for -newer.
bool findOK(const std::vector<std::string>& words) {
  static const std::vector<std::pair<std::string_view, bool>> findFlags = {
      {"-name", true},     {"-iname", true},    {"-type", true},   {"-path", true},   {"-ipath", true},
      {"-maxdepth", true}, {"-mindepth", true}, {"-size", true},   {"-mtime", true},  {"-mmin", true},
      {"-newer", true},    {"-regex", true},    {"-iregex", true}, {"-print", false}, {"-print0", false},
      {"-not", false},     {"!", false},        {"-o", false},     {"-a", false},     {"-and", false},
      {"-or", false},      {"-empty", false},   {"-prune", false}, {"-ls", false},    {"-true", false},
      {"-false", false}};
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (!w.starts_with("-") && w != "!") continue;  // start folders, patterns, parentheses
    auto it = std::find_if(findFlags.begin(), findFlags.end(), [&](const auto& f) { return f.first == w; });
    if (it == findFlags.end()) return false;
    // The argument is skipped unread because it may begin with a dash: in "-mtime -1" the -1 would
    // otherwise be looked up as an expression and refused.
    if (it->second) {
      if (i + 1 >= words.size()) return false;
      ++i;
    }
  }
  return true;
}

bool oneOf(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

}  // namespace

// Gives true when the rule for the program accepts all the words. The program name is compared
// exactly, so /usr/bin/git is not taken for git and gives false.
bool commandFlagsOK(const std::vector<std::string>& words) {
  // Must come first, since words[0] is read right after it.
  if (words.empty()) return false;
  const std::string& program = words[0];
  const size_t n = words.size();
  if (program == "go") {
    if (n < 2 || !oneOf(words[1], {"build", "test", "vet", "list", "version"})) return false;
    return goFlags(words, 2, goSubFlags(words[1]));
  }
  if (program == "git") {
    if (n < 2) return false;
    // Options before the subcommand are refused by this lookup: in "git -C dir status" the word in
    // the subcommand's place is -C, which is not a key.
    auto it = gitSubcommandSpecs().find(words[1]);
    return it != gitSubcommandSpecs().end() && it->second.ok(words, 2);
  }
  if (program == "npm" || program == "pnpm" || program == "yarn") {
    // The exact word count keeps arguments from reaching the script: "npm run test" passes, "npm
    // run test -- --watch" has five words and does not. build needs the three-word form, so "yarn
    // build" is refused.
    if (n == 2) return oneOf(words[1], {"test", "t", "lint", "typecheck"});
    if (n == 3) {
      return oneOf(words[1], {"run", "run-script"}) &&
             oneOf(words[2], {"test", "lint", "build", "typecheck", "check", "format:check"});
    }
    return false;
  }
  if (program == "node") {
    // With --check node tests the syntax of a script without running it. Exactly one operand is
    // allowed and it may not begin with a dash, so no further option can come along.
    if (n >= 2 && words[1] == "--check") return n == 3 && !words[2].starts_with("-");
    if (n >= 2 && words[1] == "--test") return nodeTestSpec().ok(words, 1);
    return false;
  }
  if (program == "find") return findOK(words);
  // One listed target and nothing more. A makefile chosen with -f or a variable such as CC=x would
  // change what runs, and either makes the command longer than two words.
  if (program == "make") return n == 2 && oneOf(words[1], {"test", "check", "lint", "build"});
  if (program == "cargo") {
    return n >= 2 && oneOf(words[1], {"build", "test", "check", "clippy"}) && cargoSpec().ok(words, 2);
  }
  if (program == "gofmt") {
    // Without -l or -d gofmt prints the reformatted source, which is not accepted here. This only
    // looks for one of the two; the spec then tests all words, so "gofmt -l -w ." gets past this
    // point and is refused at the w.
    const bool lists = std::any_of(words.begin() + 1, words.end(), [](const std::string& w) {
      return w == "-l" || w == "-d" || w.starts_with("-l=") || w.starts_with("-d=");
    });
    return lists && gofmtSpec().ok(words, 1);
  }
  if (program == "pytest") return pytestSpec().ok(words, 1);
  if (program == "python" || program == "python3") {
    // The pytest flags start at index 3. Since -m has to be the first argument, interpreter
    // options before it, scripts and other modules are refused.
    return n >= 3 && words[1] == "-m" && words[2] == "pytest" && pytestSpec().ok(words, 3);
  }
  // Programs without a branch above are looked up here, and a name missing from the table gives
  // false, so a new program stays refused until it gets an entry.
  auto it = simpleCommandSpecs().find(program);
  return it != simpleCommandSpecs().end() && it->second.ok(words, 1);
}

}  // namespace approvals::internal
