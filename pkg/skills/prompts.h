#pragma once
// The prompt blocks that carry a bot's skills and memory to an agent.
//
// Skills and memory are written by the operator and may be pasted from
// anywhere, so every piece of their text passes SanitizePromptContent: it is
// cut to a byte budget and phrases that try to override the agent's own
// instructions are blanked out. The blocks are plain text with Markdown
// headings, meant to be appended to a system prompt.
//
// Pure functions of their arguments; thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/models/models.h"

namespace skills {

// The marker that follows a text cut to its budget.
inline constexpr std::string_view kTruncatedMarker = " ... [TRUNCATED_TO_BUDGET]";
// What stands in place of every override attempt.
inline constexpr std::string_view kRedacted = "[REDACTED_OVERRIDE_ATTEMPT]";

// SanitizePromptContent trims white space from both ends; when budget is
// above 0 and the text is longer than budget bytes, keeps the longest prefix
// of at most budget bytes that ends on a character boundary (a UTF-8
// character is never split) followed by kTruncatedMarker; then replaces
// every match of the override patterns (a system tag with its content,
// "ignore all previous instructions" and its kin, "you are now in developer
// mode" and its kin, a SYSTEM/DEVELOPER/ADMIN role label at the start of the
// text or of a line, the line break included) with kRedacted, in that order.
// Redaction comes after the cut, so the result may be longer than budget.
std::string SanitizePromptContent(std::string_view text, int budget);

// FormatSkillsPrompt renders the enabled skills, in order, under the heading
// "## Available Skills": at most ten sections (name cleaned to 100 bytes, a
// description line in asterisks when the description is not empty, cleaned
// to 200 bytes, the instructions cleaned to 2000 bytes), then a marker when
// more were enabled. Empty text when no skill is enabled.
std::string FormatSkillsPrompt(const std::vector<models::Skill>& skills);

// FormatMemoryPrompt renders the memory as a reference-only block: facts
// about the user first, then work notes, each item cleaned to 500 bytes,
// blank items skipped, at most 50 of each followed by a marker when more
// follow. Empty text when memory is absent or has neither notes nor facts.
std::string FormatMemoryPrompt(const std::optional<models::BotMemory>& memory);

}  // namespace skills
