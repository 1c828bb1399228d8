#pragma once
// Lexical classification of the agent's shell commands (one line for `sh`),
// with no shell grammar: quote characters are removed, not interpreted, and
// each operation cuts the text into segments and words by its own rule.
//
// None of these fails; each gives a verdict for any text. The tables are
// built once on first use and only read afterwards, so every function is
// safe to call from any number of threads at once. Only pathInside touches
// the file system (existence tests and link resolution on the caller's
// thread).

#include <string>
#include <string_view>
#include <vector>

namespace approvals {

// ExecFlag names the flag that would make one of rg, go, find, git, tar,
// rsync, sort, zip, ssh or scp run another program (a pager, an ssh command,
// a decompressor, an exec hook), so that the other program is never hidden
// from review. The text is
//   "refused: `<program> <flag>` makes <program> run another program. Run
//    that program directly instead, so it is reviewed on its own."
// for the first refusal in segment and word order, or "" when nothing is
// refused. Besides each program's own flags, git's "-c <key>" is refused for
// every configuration key that runs a program (pagers, editors, hooks,
// helpers, filters, aliases to shell commands, external diffs, merge
// drivers, the remote's pack programs, the sequence editor, browsers and
// tool paths, any "...command" or "...cmd" key, another worktree, and
// included configuration files, which can set any of them), as are
// --config-env and ssh's "-o" options that run a local command.
std::string ExecFlag(std::string_view command);

// RunsProjectCode is true when the command's first word (compared whole and
// case-sensitively) runs the project's own code: go build/test/vet/run/
// generate/install, node (but not node --check), npm, make, cargo, pytest,
// python and the like.
bool RunsProjectCode(std::string_view command);

// RunsAgentCode is true when some segment (cut at &&, ||, ;, |, & and
// newline) runs project code, a local script (./x, ../x, a/b) or a script
// interpreter on an argument, after leading environment assignments and
// wrappers (env, time, nice, timeout, sudo, exec) are skipped.
bool RunsAgentCode(std::string_view command);

namespace internal {

// Words: the non-empty pieces of text between runs of Unicode white space.
std::vector<std::string> SplitWords(std::string_view text);

// ExecFlag's test of the words of one segment; "" when nothing is refused.
std::string ExecFlagInWords(const std::vector<std::string>& words);

// pathInside is true when path (relative to root as a rule; an absolute path
// is taken whole), every link on the way resolved, stays inside root. An
// empty root contains every path. A root whose links cannot be resolved
// contains nothing: a person is asked rather than a check skipped. A path
// whose existing part cannot be resolved is outside.
bool pathInside(std::string_view root, std::string_view path);

// GitConfigRunsProgram is true when keyValue ("key" or "key=value", the
// key as git spells it, any case) sets a git setting that makes git run a
// program or read more settings: the keys ExecFlag refuses after "-c".
bool GitConfigRunsProgram(std::string_view keyValue);

// shortHas: word is a short-flag cluster ("-" then ASCII letters only, not
// "--") holding letter.
bool shortHas(std::string_view word, char letter);

// goFlagIs: word begins with "-" and, leading dashes dropped and cut at the
// first "=", equals one of names.
bool goFlagIs(std::string_view word, std::initializer_list<std::string_view> names);

}  // namespace internal

}  // namespace approvals
