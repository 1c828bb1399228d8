#include "pkg/importer/importer.h"

#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "pkg/core/gotext.h"
#include "pkg/core/ids.h"

namespace importer {

using core::json::Json;

namespace {

struct Patterns {
  // A fenced block holding one object; the object ends at the first "}"
  // that the closing fence follows.
  RE2 fence{"(?s)```(?:json)?\\s*(\\{.*?\\})\\s*```"};
  // Secret-key, classic GitHub token and bearer shapes, any letter case.
  RE2 credential{"(?i)(?:sk-[a-z0-9]{20,}|ghp_[a-z0-9]{20,}|bearer\\s+[a-z0-9_.\\-]{25,})"};

  Patterns() {
    for (const RE2* re : {&fence, &credential}) {
      if (!re->ok()) {
        std::fprintf(stderr, "importer: pattern %s does not compile: %s\n", re->pattern().c_str(), re->error().c_str());
        std::abort();
      }
    }
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Invalid UTF-8 is read as U+FFFD per byte, so that a stray byte can neither
// hide a credential nor end a fenced block early.
std::string validText(std::string_view raw) { return core::ToValidUTF8(raw); }

// The JSON reader's own message, without nlohmann's "[json.exception...] " tag.
std::string readerMessage(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (size_t close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

core::Result<Json> parseWhole(std::string_view text) {
  auto j = core::json::Parse(validText(text));
  if (!j) return core::Fail(core::Error(readerMessage(j.error().Text())));
  return j;
}

core::Result<void> checkName(size_t botPos, std::string_view kind, const std::string& name) {
  if (name.size() > kMaxNameBytes) {
    return core::Failf("bot {}: {} name too long: {} bytes (limit {})", botPos, kind, name.size(), kMaxNameBytes);
  }
  return {};
}

core::Result<void> checkCount(size_t botPos, std::string_view what, size_t n) {
  if (n > kMaxItemsPerList) {
    return core::Failf("bot {} has too many {}: {} (limit {})", botPos, what, n, kMaxItemsPerList);
  }
  return {};
}

core::Result<void> checkBounds(const GrokExportDocument& doc) {
  if (doc.bots.size() > kMaxBots) {
    return core::Failf("export data has too many bots: {} (limit {})", doc.bots.size(), kMaxBots);
  }
  for (size_t i = 0; i < doc.bots.size(); ++i) {
    const GrokExportBot& b = doc.bots[i];
    const size_t pos = i + 1;
    TRY(checkName(pos, "bot", b.name));
    TRY(checkCount(pos, "skills", b.skills.size()));
    TRY(checkCount(pos, "routines", b.routines.size()));
    TRY(checkCount(pos, "apps", b.apps.size()));
    TRY(checkCount(pos, "memories", b.memories.size()));
    TRY(checkCount(pos, "user_facts", b.user_facts.size()));
    for (const auto& s : b.skills) TRY(checkName(pos, "skill", s.name));
    for (const auto& r : b.routines) TRY(checkName(pos, "routine", r.name));
    for (const auto& a : b.apps) TRY(checkName(pos, "app", a.name));
  }
  return {};
}

models::Bot botFrom(const GrokExportBot& in, const core::Time& now, std::string_view workFolder) {
  models::Bot bot;
  bot.id = core::NewID("bot_");
  bot.name = in.name;
  bot.color = "#6366f1";
  bot.description = in.title;
  bot.systemPrompt = in.instructions;
  bot.cwd = std::string(workFolder);
  bot.model.model = "claude-sonnet-5-5";
  bot.approvalMode = "auto";
  bot.createdAt = now;
  bot.updatedAt = now;
  for (const auto& s : in.skills) bot.skills.push_back({s.name, s.description, s.instructions, true});
  for (const auto& r : in.routines) {
    models::Routine routine;
    routine.name = r.name;
    routine.instruction = r.instruction;
    routine.trigger = r.trigger;
    routine.scheduleCron = r.schedule_cron;
    routine.scheduleText = r.schedule_text;
    routine.timezone = r.timezone;
    // A routine from outside never runs before the operator has read it.
    routine.paused = true;
    routine.skills = r.skills.value_or(std::vector<std::string>{});
    routine.triggerDetails = r.trigger_details;
    bot.routines.push_back(std::move(routine));
  }
  // A command would run a program of the document's choosing here; only a
  // remote app's address comes over.
  for (const auto& a : in.apps) {
    if (a.mcp_url.empty()) continue;
    models::ConnectedApp app;
    app.name = a.name;
    app.mcpUrl = a.mcp_url;
    bot.apps.push_back(std::move(app));
  }
  if (!in.memories.empty() || !in.user_facts.empty()) bot.memory = models::BotMemory{in.memories, in.user_facts};
  return bot;
}

}  // namespace

std::string CleanAndExtractJSON(std::string_view raw) {
  const std::string text = validText(raw);
  const std::string_view trimmed = core::TrimSpace(text);
  re2::StringPiece object;
  if (RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), patterns().fence, &object)) {
    return std::string(object.data(), object.size());
  }
  size_t open = trimmed.find('{');
  size_t close = trimmed.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    return std::string(trimmed.substr(open, close - open + 1));
  }
  return std::string(raw);
}

bool ContainsCredential(std::string_view raw) {
  const std::string text = validText(raw);
  return RE2::PartialMatch(text, patterns().credential);
}

core::Result<GrokExportDocument> ParseGrokExport(std::string_view raw) {
  if (raw.size() > kMaxDocumentBytes) {
    return core::Failf("export data too large: {} bytes (limit {})", raw.size(), kMaxDocumentBytes);
  }
  if (ContainsCredential(raw)) return core::Fail(core::Error("export contains raw credentials or secret tokens"));
  GrokExportDocument doc;
  auto decoded = [&]() -> core::Result<void> {
    Json j = TRY(parseWhole(CleanAndExtractJSON(raw)));
    return core::json::Decode(j, doc);
  }();
  if (!decoded) return core::Fail(core::WithPrefix(decoded.error(), "JSON decode error"));
  if (doc.bots.empty()) return core::Fail(core::Error("no bots found in export data"));
  TRY(checkBounds(doc));
  return doc;
}

core::Result<ImportResult> ImportGrokBots(const core::Context& ctx, store::Store& store, std::string_view raw,
                                          std::string_view workFolder) {
  GrokExportDocument doc = TRY(ParseGrokExport(raw));
  const core::Time now = core::Time::Now();
  ImportResult result;
  for (const GrokExportBot& in : doc.bots) {
    if (core::TrimSpace(in.name).empty()) continue;
    models::Bot bot = botFrom(in, now, workFolder);
    if (auto saved = store.SaveBot(ctx, &bot); !saved) {
      return core::Fail(
          core::Wrapf(saved.error(), "failed to save imported bot {}: {}", bot.name, saved.error().Text()));
    }
    if (!result.bots) result.bots.emplace();
    result.bots->push_back(bot);
    result.botsImported++;

    models::Thread thread;
    thread.id = core::NewID("th_");
    thread.botId = bot.id;
    thread.title = "Imported Workspace";
    thread.createdAt = now;
    thread.updatedAt = now;
    TRY(store.SaveThread(ctx, &thread));
    if (!result.threads) result.threads.emplace();
    result.threads->push_back(thread);

    models::Message msg;
    msg.id = core::NewID("msg_");
    msg.threadId = thread.id;
    msg.role = "assistant";
    msg.content = fmt::format("Imported from Grok Bot: {} skills, {} routines, {} memory notes.", bot.skills.size(),
                              bot.routines.size(), in.memories.size());
    msg.createdAt = now;
    TRY(store.AppendMessage(ctx, &msg));
  }
  return result;
}

GrokExportDocument ExportBot(const models::Bot& bot) {
  GrokExportDocument doc;
  doc.format = "grok-bot-export";
  doc.version = 1;
  GrokExportBot out;
  out.name = bot.name;
  out.title = bot.description;
  out.instructions = bot.systemPrompt;
  if (bot.memory) {
    out.memories = bot.memory->notes;
    out.user_facts = bot.memory->userFacts;
  }
  for (const auto& s : bot.skills) out.skills.push_back({s.name, s.description, s.instructions});
  for (const auto& r : bot.routines) {
    GrokExportRoutine routine;
    routine.name = r.name;
    routine.instruction = r.instruction;
    routine.trigger = r.trigger;
    routine.schedule_cron = r.scheduleCron;
    routine.schedule_text = r.scheduleText;
    routine.timezone = r.timezone;
    routine.paused = r.paused;
    if (!r.skills.empty()) routine.skills = r.skills;
    routine.trigger_details = r.triggerDetails;
    out.routines.push_back(std::move(routine));
  }
  for (const auto& a : bot.apps) {
    GrokExportApp app;
    app.name = a.name;
    app.mcp_url = a.mcpUrl;
    app.command = a.command;
    app.args = a.args;
    out.apps.push_back(std::move(app));
  }
  doc.bots.push_back(std::move(out));
  return doc;
}

}  // namespace importer
