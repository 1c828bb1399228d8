#include <chrono>

#include "pkg/core/gotext.h"
#include "pkg/core/ids.h"
#include "pkg/core/log.h"
#include "pkg/driver/internal/gemini.h"
#include "pkg/driver/internal/tool_call.h"
#include "pkg/workspace/folder.h"

namespace driver::internal {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string durationText(Steady::duration d) {
  // Rounded to the millisecond, as the summary shows it.
  auto ms = std::chrono::round<milliseconds>(d);
  return core::FormatDuration(ms);
}

std::string capOutput(std::string text) {
  if (text.size() <= kMaxToolOutput) return text;
  return std::string(CutUTF8(text, kMaxToolOutput)) + "\n[truncated]";
}

models::Message replyMessage(const models::Thread& thread, std::string content, const std::string& source) {
  models::Message m;
  m.id = core::NewID("msg_");
  m.threadId = thread.id;
  m.role = "assistant";
  m.content = std::move(content);
  m.createdAt = core::Time::Now();
  m.source = source;
  return m;
}

}  // namespace

std::vector<Part> compactParts(const std::vector<std::optional<Part>>& parts) {
  std::vector<Part> out;
  std::string waiting;  // a signature whose carrier part was dropped
  for (const auto& maybe : parts) {
    if (!maybe) continue;
    const Part& p = *maybe;
    if (!p.HasData()) {
      if (!p.thoughtSignature.empty()) {
        if (!out.empty() && out.back().thoughtSignature.empty()) {
          out.back().thoughtSignature = p.thoughtSignature;
        } else {
          waiting = p.thoughtSignature;
        }
      }
      continue;
    }
    Part copy = p;
    if (!waiting.empty() && copy.thoughtSignature.empty()) {
      copy.thoughtSignature = std::move(waiting);
      waiting.clear();
    }
    if (!out.empty()) {
      Part& prev = out.back();
      const bool textOnly = !prev.text.empty() && !copy.text.empty() && !prev.functionCall && !copy.functionCall;
      const bool oneSignature = prev.thoughtSignature.empty() || copy.thoughtSignature.empty();
      if (textOnly && prev.thought == copy.thought && oneSignature) {
        prev.text += copy.text;
        if (!copy.thoughtSignature.empty()) prev.thoughtSignature = copy.thoughtSignature;
        continue;
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

TurnResult runGeminiTurn(const core::Context& ctx, geminiAPI& api, const std::string& model, const models::Bot& bot,
                         const models::Thread& thread, sse::Bus* bus, turnInput in, approvals::Broker* broker) {
  const std::string turnId = core::NewID("turn_gemini_");
  auto registry = tools::Registry::NewAgentRegistry(workspace::FolderOf(ctx, bot.cwd.empty() ? "." : bot.cwd), &bot,
                                                    &thread, turnId, broker, bus, in.checks);
  std::string instruction = systemPrompt(bot, in.ws, in.hist);
  if (in.checks != nullptr) instruction += kChecksParagraph;

  GenerateConfig cfg;
  Part sys;
  sys.text = std::move(instruction);
  cfg.systemInstruction = Content{"user", {std::move(sys)}};
  for (auto& spec : registry->Specs()) {
    cfg.functions.push_back(vertex::FunctionDeclaration{spec.name, spec.description, spec.parameters});
  }
  cfg.maxOutputTokens = 2048;
  cfg.thinkingLevel = "LOW";

  const auto start = Steady::now();
  std::optional<Steady::duration> firstText;

  auto emit = [&](models::RuntimeEvent e) {
    if (bus == nullptr) return;
    e.provider = model;
    e.threadId = thread.id;
    e.turnId = turnId;
    bus->BroadcastRuntimeEvent(std::move(e));
  };

  std::vector<Content> conversation = std::move(in.contents);
  std::string answer;
  models::TokenUsage usage;
  int64_t thinking = 0;

  auto partial = [&](const core::Error& err) -> TurnResult {
    std::string kept(core::TrimSpace(answer));
    auto ms = std::chrono::duration_cast<milliseconds>(Steady::now() - start).count();
    core::Logf("[gemini] model={} stopped after {} ms, {} chars kept", model, ms, kept.size());
    if (kept.empty()) return {std::nullopt, err};
    return {replyMessage(thread, std::move(kept), in.source), err};
  };

  for (int round = 0; round < kMaxToolRounds; ++round) {
    if (auto err = ctx.Err()) return partial(*err);

    std::vector<std::optional<Part>> roundParts;
    std::vector<vertex::FunctionCall> calls;
    std::optional<vertex::UsageMetadata> roundUsage;
    auto streamed = api.Stream(ctx, model, conversation, cfg, [&](const GenerateContentResponse& r) {
      if (r.usageMetadata) roundUsage = r.usageMetadata;
      if (r.candidates.empty() || !r.candidates.front().content) return true;
      for (const Part& p : r.candidates.front().content->parts) {
        roundParts.push_back(p);
        if (p.functionCall) {
          calls.push_back(*p.functionCall);
        } else if (!p.text.empty() && !p.thought) {
          if (!firstText) firstText = Steady::now() - start;
          answer += p.text;
          auto e = models::NewEvent("content.delta");
          e.streamKind = "assistant_text";
          e.delta = p.text;
          emit(std::move(e));
        }
      }
      return true;
    });
    if (!streamed) {
      if (auto err = ctx.Err()) return partial(*err);
      return {std::nullopt, streamed.error()};
    }
    if (auto err = ctx.Err()) return partial(*err);

    if (roundUsage) {
      usage.input += roundUsage->promptTokenCount;
      usage.output += roundUsage->candidatesTokenCount + roundUsage->thoughtsTokenCount;
      usage.cachedInput += roundUsage->cachedContentTokenCount;
      thinking += roundUsage->thoughtsTokenCount;
    }
    conversation.push_back(Content{"model", compactParts(roundParts)});

    if (calls.empty()) {
      const auto total = Steady::now() - start;
      const auto first = firstText.value_or(Steady::duration::zero());
      auto e = models::NewEvent("token.usage");
      e.usage = usage;
      e.summary =
          fmt::format("{} · {} in / {} out tokens · history {} msgs (~{} tokens, {} left out) · first text {} · {}",
                      model, usage.input, usage.output, in.hist.Sent, in.hist.Tokens, in.hist.Dropped,
                      durationText(first), durationText(total));
      emit(std::move(e));
      core::Logf(
          "[gemini] model={} tokens_in={} tokens_out={} (thinking {}) history_msgs={} history_est_tokens={} "
          "history_dropped={} first_text_ms={} total_ms={}",
          model, usage.input, usage.output, thinking, in.hist.Sent, in.hist.Tokens, in.hist.Dropped,
          std::chrono::duration_cast<milliseconds>(first).count(),
          std::chrono::duration_cast<milliseconds>(total).count());
      std::string text(core::TrimSpace(answer));
      if (text.empty()) text = "(Gemini returned no text.)";
      return {replyMessage(thread, std::move(text), in.source), std::nullopt};
    }

    Content responses{"user", {}};
    for (const auto& call : calls) {
      const std::string itemId = call.id.empty() ? core::NewID("call_") : call.id;
      auto started = models::NewEvent("item.started");
      started.itemId = itemId;
      started.itemType = "tool";
      started.summary = call.name;
      emit(std::move(started));

      const std::string args = call.args.is_null() ? "{}" : call.args.dump();
      const bool needs = registry->NeedsApproval(call.name, args);
      tools::CallOutcome out = registry->ExecuteAuto(ctx, call.name, args);
      NoteToolCall(ctx, in.note, thread, call.name, call.args, needs, out);
      const bool ok = ToolSucceeded(out);
      std::string text = capOutput(ToolText(out));

      auto completed = models::NewEvent("item.completed");
      completed.itemId = itemId;
      completed.itemType = "tool";
      completed.summary = call.name;
      completed.ok = ok;
      completed.output = text;
      emit(std::move(completed));

      Part resp;
      resp.functionResponse = vertex::FunctionResponse{call.id, call.name, core::json::Json::object()};
      resp.functionResponse->response[ok ? "output" : "error"] = std::move(text);
      responses.parts.push_back(std::move(resp));
    }
    conversation.push_back(std::move(responses));
  }
  GeminiError limit{"request", fmt::format("The agent used {} tool rounds without finishing.", kMaxToolRounds),
                    "Ask a narrower question.", "", std::nullopt};
  return {std::nullopt, limit.ToError()};
}

}  // namespace driver::internal
