#pragma once
// The risk policy: from fixed tables of patterns and names, whether an
// agent's action must wait for a person, which ask category describes a
// command, and whether the timed auto-approve mode may approve a request on
// its own.
//
// Every operation is a pure function of its arguments, the tables and, for
// file classification, a few files of the workspace that it reads (the
// workspace's package.json, a .go file being edited, the folders a glob
// names, the links on the paths a tool use names, and for a command that
// runs git the repository's settings, index and attributes: see
// GitNamesProgram). None fails; unusual input yields a
// verdict. The tables are compiled once on first use and only read
// afterwards, so every function is safe to call from any number of threads
// at once. They run in microseconds plus that file work, which for a large
// index can reach milliseconds: call them outside locks.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/json.h"
#include "pkg/models/models.h"
#include "pkg/workspace/folder.h"

namespace approvals {

struct StopListMatch {
  bool listed = false;
  std::string pattern;  // the matching stop-list pattern's text exactly as listed, else ""
  std::string words;    // what the matching entry stops, in words a person reads, else ""
};

// IsStopListedCommand tries the sixteen stop-list patterns
// (internal::kStopList), in order, against the trimmed command; an empty
// command is never listed.
StopListMatch IsStopListedCommand(std::string_view command);

struct SafetyCheck {
  bool needsApproval = false;
  std::string reason;  // "" when no approval is needed
};

// CheckActionSafety says whether the action must wait for the operator:
//   no bot                                  yes, "unspecified bot policy"
//   approval mode other than exactly "auto" yes, "bot approval mode is manual"
//   a stop-listed command text              yes, "stop-listed command pattern: " + the pattern
//   a read-only tool name (exact)           no
//   anything else                           yes, "auto mode only auto-approves read-only tools"
// Only the exact "auto" is auto: any other mode, the empty one included,
// counts as manual.
SafetyCheck CheckActionSafety(const models::Bot* bot, std::string_view tool, std::string_view command);

// CheckToolUse is CheckActionSafety for a tool use of an agent program,
// whose input tells what it reads: a use that would pass unasked still
// waits, "reads outside the workspace", when it names a place outside the
// workspace root, links resolved, or one starting with "~" (which the agent
// may take for the home folder). The places are input's `file_path`,
// `path` and `notebook_path`, the fixed start of a Glob `pattern`, and
// paths (the places the agent declares besides, such as the locations of
// an Agent Client Protocol tool call). Auto mode passes only reads inside
// the workspace, whichever driver runs the agent: the command-line
// driver's approval hook and the ACP driver's bridge both ask here. The
// places are resolved beneath root, the turn's open workspace folder.
SafetyCheck CheckToolUse(const models::Bot* bot, std::string_view tool, std::string_view summary,
                         const workspace::Folder& root, const core::json::Json& input,
                         std::span<const std::string> paths = {});

// CommandCategory gives one of "push", "merge", "release", "commit",
// "delete", "prod_db", "spend", "settings", "secrets", "outside", "other".
// A stop-listed command is never "outside" ("secrets" when no other row
// matches).
std::string CommandCategory(std::string_view command);

struct HuntVerdict {
  bool routine = false;
  std::string category;  // "" when routine, else the category under which to ask
};

// HuntRoutine says whether the auto-approve mode may approve req without a
// person, and if not, under which category it asks ("outside", "delete",
// "secrets", "settings", "build", "other" or a CommandCategory). A shell
// request with a working directory other than root is "outside". An empty
// root switches the containment tests off. req may be null.
HuntVerdict HuntRoutine(const models::ApprovalRequest* req, std::string_view root);

// RoutineCommandIn is true when command is a routine read-only command on
// files inside root: at most 400 bytes of plain characters, not stop-listed,
// no argument naming an absolute, home, parent or sensitive path, no exec
// flag, every path argument inside root, only allow-listed programs and
// flags, and, for git and for go build/test/vet/list (which run git), no
// program named by the settings of the repository git finds from root
// (GitNamesProgram; an empty root: from the current folder). A word holding "*" is judged as the shell would expand it
// in root: every match must pass the same tests.
bool RoutineCommandIn(std::string_view command, std::string_view root);

// SensitivePath gives "secrets" (keys, credentials, .env files), "settings"
// (.git, .github, editor and hook folders, git and CI settings files) or "".
std::string SensitivePath(std::string_view path);

// IsBuildFile is true for a build, test, tool-configuration or script file,
// or (with a non-empty root) a file that the root's package.json scripts
// name.
bool IsBuildFile(std::string_view path, std::string_view root);

namespace internal {

// The stop list, in the order tried. Each text is also what the operator
// reads as the name of the matching entry.
inline constexpr std::array<const char*, 16> kStopList = {
    R"re((?i)\bgit\s+push\b)re",
    R"re((?i)\brm\s+.*(?:-[a-zA-Z]*r[a-zA-Z]*|--recursive)\b)re",
    R"re((?i)\bdrop\s+(?:table|database)\b)re",
    R"re((?i)\btruncate\s+(?:table\s+)?[a-zA-Z0-9_]+)re",
    R"re((?i)(?:curl|wget)\b.*\|\s*(?:bash|sh)\b)re",
    R"re((?i)\bkubectl\s+(?:delete|apply|drain)\b)re",
    R"re((?i)\bterraform\s+(?:apply|destroy)\b)re",
    R"re((?i)\b(?:db:migrate|alembic\s+upgrade|flyway\s+migrate)\b)re",
    R"re((?i)\bchmod\s+(?:-R\s+)?(?:777|a\+rwx)\b)re",
    R"re((?i)(?:/etc/|/var/|~/\.ssh|~/\.aws|~/\.gnupg|~/\.torvex))re",
    R"re((?i)(?:~|\$\{?HOME\}?|/home/[^/\s"']+|/root|/Users/[^/\s"']+)["']?/\.(?:torvex|ssh|aws|gnupg|config/code-torvex|config/gcloud)\b)re",
    R"re((?i)\.torvex/tokens?\b|code-torvex/session-token|\bsession-token\b|application_default_credentials)re",
    R"re((?i)/proc/[^/\s]+/(?:environ|cmdline))re",
    R"re((?i)/api/(?:waits|approvals|studio/waits)/[^\s"']*/(?:resolve|decide|approve)|\bTORVEX_TOKENS?\b)re",
    R"re((?i)/api/hunt\b)re",
    R"re((?i)/api/qarvo\b|/api/v1/qarvo/|\b(?:TORVEX_QARVO_TOKEN|QARVO_STUB_TOKEN)\b)re",
};

// What each stop-list entry stops, in the list's order: the reason a
// window shows, where the pattern would have to be read as code.
inline constexpr std::array<const char*, kStopList.size()> kStopListWords = {
    "it pushes commits to a remote (git push)",
    "it deletes files recursively (rm -r)",
    "it drops a database or a table",
    "it empties a database table (truncate)",
    "it runs a script downloaded from the network",
    "it changes a Kubernetes cluster (kubectl delete, apply or drain)",
    "it changes cloud infrastructure (terraform apply or destroy)",
    "it migrates a database",
    "it makes files writable by everyone (chmod 777)",
    "it touches system folders or your SSH, cloud, GnuPG or Torvex folders",
    "it touches the SSH, cloud, GnuPG or Torvex settings in a home folder",
    "it reads a session token or cloud credentials",
    "it reads another process's environment or command line",
    "it calls the approvals API or uses the program's token",
    "it calls the auto-approve mode's API",
    "it calls the Qarvo API or uses its token",
};

// routineFile classifies one proposed file edit (see HuntRoutine).
HuntVerdict routineFile(const models::EditProposal* edit, std::string_view root);

// goGenerate is true when a .go file's new or old text, or (with a root)
// the file on disk under 4 MiB, holds a "//go:generate" directive.
bool goGenerate(const models::EditProposal& edit, std::string_view root, std::string_view path);

// scriptRefs is the set of script paths that the package.json directly in
// root names in its scripts, cleaned, leading "./" dropped; empty when the
// file is missing, over 1 MiB, not a regular file or does not decode.
std::vector<std::string> scriptRefs(std::string_view root);

// The most glob matches RoutineCommandIn examines for one command; a
// command whose globs match more is not routine.
inline constexpr size_t kMaxGlobMatches = 1000;

}  // namespace internal

}  // namespace approvals
