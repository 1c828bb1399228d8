#pragma once
// The Gemini driver's inner parts, shared by its sources and tests: the
// service interface, history packing, the system instruction, the tool loop
// and its notes, and the scripted model.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/driver/gemini.h"
#include "pkg/driver/vertex_wire.h"

namespace driver::internal {

using vertex::Content;
using vertex::GenerateConfig;
using vertex::GenerateContentResponse;
using vertex::Part;

// geminiAPI is the model service as the driver sees it.
class geminiAPI {
 public:
  virtual ~geminiAPI() = default;
  // Check reads the model: success means it exists and the credentials work.
  virtual core::Result<void> Check(const core::Context& ctx, const std::string& model) = 0;
  // Stream generates content for the conversation, handing each streamed
  // response to yield in order (false from yield: the consumer wants no
  // more; the result is then success). The error of a failed stream is the
  // result. Blocks; ends with ctx.
  virtual core::Result<void> Stream(const core::Context& ctx, const std::string& model,
                                    const std::vector<Content>& contents, const GenerateConfig& cfg,
                                    const std::function<bool(const GenerateContentResponse&)>& yield) = 0;
};

// The history budget in estimated tokens, the most earlier messages sent,
// and the byte length past which an earlier message is cut.
inline constexpr int64_t kHistoryBudget = 6000;
inline constexpr size_t kHistoryMaxMessages = 40;
inline constexpr size_t kHistoryMaxBytes = 6000;
inline constexpr std::string_view kTrimMarker = "\n[… earlier message trimmed …]";
inline constexpr int kMaxToolRounds = 8;
inline constexpr size_t kMaxToolOutput = 32768;

struct HistoryStats {
  int64_t Sent = 0;
  int64_t Dropped = 0;
  int64_t Trimmed = 0;
  int64_t Tokens = 0;
};

struct turnInput {
  std::vector<Content> contents;
  HistoryStats hist;
  WorkspaceContext ws;
  NoteFunc note;
  std::string source;  // "gemini" or "simulated"
  tools::ChecksRunner* checks = nullptr;
};

// estimateTokens: (bytes + 3) / 4 + 4.
int64_t estimateTokens(size_t bytes);

// buildContents packs the earlier messages and the current one.
std::pair<std::vector<Content>, HistoryStats> buildContents(const std::vector<models::Message>& earlier,
                                                            const models::Message& current, int64_t budget);

// systemPrompt writes the instruction (without the checks paragraph).
std::string systemPrompt(const models::Bot& bot, const WorkspaceContext& ws, const HistoryStats& hist);
// The paragraph added when the turn has a checks runner.
extern const std::string_view kChecksParagraph;

// runGeminiTurn is the tool loop of one answered turn.
TurnResult runGeminiTurn(const core::Context& ctx, geminiAPI& api, const std::string& model, const models::Bot& bot,
                         const models::Thread& thread, sse::Bus* bus, turnInput in, approvals::Broker* broker);

// compactParts joins a round's streamed parts for sending back.
std::vector<Part> compactParts(const std::vector<std::optional<Part>>& parts);

// newSimulatedAPI is the scripted model of a scenario; checks is the
// driver's one counter of checks made.
std::shared_ptr<geminiAPI> newSimulatedAPI(std::string scenario, std::shared_ptr<std::atomic<int32_t>> checks);

// newGenaiAPI is the client over Vertex AI with application-default
// credentials, at baseURL when it is not empty (vertex::BaseURLFor).
core::Result<std::shared_ptr<geminiAPI>> newGenaiAPI(const core::Context& ctx, const std::string& project,
                                                     const std::string& location, const std::string& baseURL);

}  // namespace driver::internal
