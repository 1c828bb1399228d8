#pragma once
// The one table of tool names that policy reads: which tools only look,
// which run a shell command, which propose an edit for approval. The gate,
// the risk policy and the hunt mode all ask here, so a tool added to one
// list is known to all of them.

#include <algorithm>
#include <array>
#include <string_view>

namespace approvals {

// Tools that read the workspace and change nothing; the spellings of our
// own tools and of the agent CLIs whose calls come through the same gate.
inline constexpr std::array<std::string_view, 10> kReadOnlyTools = {
    "LS", "Glob", "Grep", "Read", "NotebookRead", "grep", "read", "search", "read_file", "list_files"};

// Tools whose `command` argument is a shell command line; "execute" is the
// kind an Agent Client Protocol agent gives a command it runs.
inline constexpr std::array<std::string_view, 5> kShellTools = {"bash", "Bash", "shell", "run_command", "execute"};

// Tools that propose file changes and write them only once approved.
inline constexpr std::array<std::string_view, 2> kEditTools = {"propose_edit", "propose_change_set"};

// Exact, case-sensitive matches: "BASH" is no shell tool.
constexpr bool IsReadOnlyTool(std::string_view tool) {
  return std::find(kReadOnlyTools.begin(), kReadOnlyTools.end(), tool) != kReadOnlyTools.end();
}
constexpr bool IsShellTool(std::string_view tool) {
  return std::find(kShellTools.begin(), kShellTools.end(), tool) != kShellTools.end();
}
constexpr bool IsEditTool(std::string_view tool) {
  return std::find(kEditTools.begin(), kEditTools.end(), tool) != kEditTools.end();
}

}  // namespace approvals
