#pragma once
// The environments of the processes started for the agent.
//
// AgentEnv, the strict form, is for the agent's shell commands and the
// acceptance checks: this process's environment without the program's own
// token variables, without anything whose name looks like a credential,
// and with HOME and the XDG folders pointed at a private, empty home made
// once per process, while the Go, npm, Cargo, rustup and pip caches keep
// pointing at the operator's real ones. WithoutTorvexTokens, the lenient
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

// AgentHome is the private home, "<temp>/torvex-agent-home-XXXXXX" (0700,
// with .config, .cache, .local/share and .local/state), or "" when it could
// not be made; a failure is not retried.
std::string AgentHome();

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

}  // namespace internal

}  // namespace tools
