#pragma once
// The environments of the processes started for the agent.
//
// AgentEnv, the strict form, is for the agent's shell commands and the
// acceptance checks: this process's environment without the program's own
// token variables, without anything whose name looks like a credential,
// with HOME and the XDG folders pointed at a private, empty home made once
// per process, while the Go, npm, Cargo, rustup and pip caches keep
// pointing at the operator's real ones, and with git's file system monitor
// switched off through the environment's config (which outranks a
// repository's own), so that no command, approved or not, starts a monitor
// a repository names. WithoutTorvexTokens, the lenient
// form, is for MCP servers and Agent Client Protocol agents: only the
// program's own token variables are dropped.
//
// Both read this process's environment at the call; neither fails. The
// home is made on first use, under a one-time initialisation that every
// caller waits for; it is never removed. Safe from any thread as long as
// nobody changes the environment meanwhile.

#include <string>
#include <vector>

namespace tools {

// NAME=value entries, in this process's order, home overrides last.
std::vector<std::string> AgentEnv();
std::vector<std::string> WithoutTorvexTokens();
// GitGuardedEnv is this process's whole environment with git's file system
// monitor switched off (see withGitGuards), for the git commands the
// program runs in the workspace on its own account.
std::vector<std::string> GitGuardedEnv();

// AgentHome is the private home, "<temp>/torvex-agent-home-XXXXXX" (0700,
// with .config, .cache, .local/share and .local/state) with <temp> the
// folder AgentHomeParent names, or "" when it could not be made; a failure
// is not retried. The process holds an exclusive flock on the folder for as
// long as it runs, so that RemoveLeftoverAgentHomes leaves it alone.
std::string AgentHome();
std::string AgentHomeParent();  // $TMPDIR, else /tmp

// RemoveAgentHome removes this process's home with everything in it (links
// inside are removed, never followed); for the program's end, after the
// last agent command. Nothing when no home was made.
void RemoveAgentHome();

// RemoveLeftoverAgentHomes removes the homes in dir that runs which ended
// without removing theirs left behind: folders named as AgentHome names
// them, owned by this user, that no live process holds. Links and anything
// else of that name stay. Gives how many it removed.
int RemoveLeftoverAgentHomes(const std::string& dir);

namespace internal {

// scrubEnv keeps the entries whose name (the text before the first "=", or
// the whole entry) is not one of the own tokens and, when strict, matches
// neither the secret words nor the credential names; order is kept.
std::vector<std::string> scrubEnv(const std::vector<std::string>& env, bool strict);

// withAgentHome drops the entries that an override replaces and appends the
// overrides: HOME and XDG_* into AgentHome, the caches from this process's
// own values or their defaults under the user's home and cache folders.
// Unchanged when AgentHome is "".
std::vector<std::string> withAgentHome(const std::vector<std::string>& env);

// withGitGuards appends core.fsmonitor=false to the config git takes from
// the environment: GIT_CONFIG_COUNT=n+1 with GIT_CONFIG_KEY_n and
// GIT_CONFIG_VALUE_n after the n entries already given. A count that is
// not a number from 0 to 1000 (which git would refuse) is replaced, with
// every GIT_CONFIG_KEY_* and GIT_CONFIG_VALUE_*, by the one entry. Other
// entries keep their order.
std::vector<std::string> withGitGuards(const std::vector<std::string>& env);

}  // namespace internal

}  // namespace tools
