#pragma once
// The names an operator may give a model of the Chat Completions or the
// agent command-line driver. The program cannot ask either what it
// serves, so a name is only checked for what it must never be: one that
// the agent program would read as an option (it follows "--model" on its
// command line), blanks or control characters (a typing slip that no
// endpoint serves), or a text long enough to be something else.

#include <string_view>

namespace driver {

// The rule ValidModelName checks, in the words every refusal uses.
inline constexpr std::string_view kModelNameRule =
    "a model name is 1 to 200 letters, digits or . _ - : / @ +, and does not begin with \"-\"";
inline constexpr size_t kMaxModelNameBytes = 200;

// ValidModelName: 1 to kMaxModelNameBytes bytes, each an ASCII letter or
// digit or one of ". _ - : / @ +", the first not "-".
bool ValidModelName(std::string_view name);

// ReadAsOption: the agent program would take the name for an option of its
// own rather than the value of "--model": it begins with "-".
inline bool ReadAsOption(std::string_view name) { return name.starts_with('-'); }

}  // namespace driver
