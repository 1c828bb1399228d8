#pragma once
// Bots in and out of the "grok-bot-export" document format (version 1).
//
// ExportBot writes one bot as such a document. ParseGrokExport reads a
// document that may arrive pasted with prose around it or inside a fenced
// code block, and refuses any text shaped like a raw credential.
// ImportGrokBots turns each named bot of a document into a new bot with a
// thread and a greeting message: its routines arrive paused, and of its
// apps only the remote ones (by URL) are taken over, never a command to run.
//
// Everything here is stateless and safe from any thread. ImportGrokBots
// writes to the store and blocks only on it; it broadcasts nothing and
// audits nothing (the caller announces what was made).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/result.h"
#include "pkg/models/models.h"
#include "pkg/store/store.h"

namespace importer {

using core::json::Field;
using core::json::OmitEmpty;

// Bounds of one document. Real exports are a few kilobytes with a handful
// of bots; these keep a hostile or broken document from filling the store.
inline constexpr size_t kMaxDocumentBytes = size_t{4} << 20;
inline constexpr size_t kMaxBots = 100;
inline constexpr size_t kMaxItemsPerList = 500;  // skills, routines, apps, memories, user facts of one bot
inline constexpr size_t kMaxNameBytes = 256;     // a bot's, skill's, routine's or app's name

struct GrokExportSkill {
  std::string name;
  std::string description;
  std::string instructions;
};
constexpr auto JsonFields(const GrokExportSkill*) {
  using T = GrokExportSkill;
  return std::make_tuple(Field("name", &T::name), Field("description", &T::description),
                         Field("instructions", &T::instructions));
}

struct GrokExportRoutine {
  std::string name;
  std::string instruction;
  std::string trigger;
  std::string schedule_cron;
  std::string schedule_text;
  std::string timezone;
  bool paused = false;
  std::optional<std::vector<std::string>> skills;  // written as null when the routine has none
  std::string trigger_details;
};
constexpr auto JsonFields(const GrokExportRoutine*) {
  using T = GrokExportRoutine;
  return std::make_tuple(Field("name", &T::name), Field("instruction", &T::instruction), Field("trigger", &T::trigger),
                         Field("schedule_cron", &T::schedule_cron), Field("schedule_text", &T::schedule_text),
                         Field("timezone", &T::timezone), Field("paused", &T::paused), Field("skills", &T::skills),
                         Field("trigger_details", &T::trigger_details));
}

struct GrokExportApp {
  std::string name;
  std::string mcp_url;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // read, never written, never taken over
};
constexpr auto JsonFields(const GrokExportApp*) {
  using T = GrokExportApp;
  return std::make_tuple(Field("name", &T::name), OmitEmpty("mcp_url", &T::mcp_url), OmitEmpty("command", &T::command),
                         OmitEmpty("args", &T::args), OmitEmpty("env", &T::env));
}

struct GrokExportBot {
  std::string name;
  std::string title;        // the bot's description
  std::string description;  // part of the format, but carries nothing: never written, ignored when read
  std::string instructions;
  std::vector<std::string> memories;
  std::vector<std::string> user_facts;
  std::vector<GrokExportSkill> skills;
  std::vector<GrokExportRoutine> routines;
  std::vector<GrokExportApp> apps;
};
constexpr auto JsonFields(const GrokExportBot*) {
  using T = GrokExportBot;
  return std::make_tuple(Field("name", &T::name), Field("title", &T::title), OmitEmpty("description", &T::description),
                         Field("instructions", &T::instructions), OmitEmpty("memories", &T::memories),
                         OmitEmpty("user_facts", &T::user_facts), OmitEmpty("skills", &T::skills),
                         OmitEmpty("routines", &T::routines), OmitEmpty("apps", &T::apps));
}

struct GrokExportDocument {
  std::string format;
  int64_t version = 0;
  std::vector<GrokExportBot> bots;
};
constexpr auto JsonFields(const GrokExportDocument*) {
  using T = GrokExportDocument;
  return std::make_tuple(Field("format", &T::format), Field("version", &T::version), Field("bots", &T::bots));
}

// What an import made. The lists are null (absent) when nothing was made.
struct ImportResult {
  int64_t botsImported = 0;
  std::optional<std::vector<models::Bot>> bots;        // in document order
  std::optional<std::vector<models::Thread>> threads;  // one per bot, same order
};
constexpr auto JsonFields(const ImportResult*) {
  using T = ImportResult;
  return std::make_tuple(Field("botsImported", &T::botsImported), Field("bots", &T::bots),
                         Field("threads", &T::threads));
}

// CleanAndExtractJSON returns the JSON text inside raw: the object of the
// first fenced code block (three backticks, optionally "json"), else the
// text from the first "{" to the last "}" of raw trimmed of white space,
// else raw unchanged. Never fails.
std::string CleanAndExtractJSON(std::string_view raw);

// ContainsCredential reports whether raw holds text shaped like a secret
// API key, a classic GitHub token or a bearer token, in any letter case.
bool ContainsCredential(std::string_view raw);

// ParseGrokExport decodes the document in raw (see CleanAndExtractJSON).
// Unknown keys are ignored; keys match exactly or else without regard to
// ASCII case. Errors, in the order they are tested:
//   "export data too large: %d bytes (limit %d)"
//   "export contains raw credentials or secret tokens"   anywhere in raw
//   "JSON decode error: %w"                              the JSON reader's text
//   "no bots found in export data"
//   "export data has too many bots: %d (limit %d)"
//   "bot %d has too many %s: %d (limit %d)"              1-based position; skills, routines, apps,
//                                                        memories or user_facts
//   "bot %d: %s name too long: %d bytes (limit %d)"      bot, skill, routine or app
core::Result<GrokExportDocument> ParseGrokExport(std::string_view raw);

// ImportGrokBots parses raw and saves, for each bot with a non-blank name,
// a new bot (import defaults for color, model and approval mode; working
// in workFolder; skills enabled; routines paused; remote apps only), a
// thread "Imported Workspace" and an assistant message counting what came
// over. The document carries no working folder: workFolder is the
// caller's, the workspace as a rule, never a relative one (that would mean
// the process's current directory). Errors: those of ParseGrokExport
// (nothing stored), and "failed to save imported bot %s: %w" when the
// store refuses a bot; bots saved before it stay stored. Thread and
// message failures are ignored.
core::Result<ImportResult> ImportGrokBots(const core::Context& ctx, store::Store& store, std::string_view raw,
                                          std::string_view workFolder);

// ExportBot writes the bot as a document of one bot: name, description,
// prompt, memory, skills, routines and apps (never an app's environment).
// Ids, color, working folder, model, approval settings and times stay out.
GrokExportDocument ExportBot(const models::Bot& bot);

}  // namespace importer
