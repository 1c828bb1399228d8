#include <algorithm>

#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/driver/internal/gemini.h"

namespace driver::internal {

const std::string_view kChecksParagraph =
    "\n\nAfter an edit you proposed is approved, call run_checks to verify it (the user approves the run). If checks "
    "fail, read the failing code, propose a fix with propose_edit, and once it is approved run the checks again. Only "
    "say the checks pass when run_checks reported it.";

int64_t estimateTokens(size_t bytes) { return static_cast<int64_t>((bytes + 3) / 4) + 4; }

std::pair<std::vector<Content>, HistoryStats> buildContents(const std::vector<models::Message>& earlier,
                                                            const models::Message& current, int64_t budget) {
  std::vector<const models::Message*> kept;
  for (const auto& m : earlier) {
    if (core::TrimSpace(m.content).empty()) continue;
    if (m.role != "user" && m.role != "assistant") continue;
    if (!m.id.empty() && m.id == current.id) continue;
    kept.push_back(&m);
  }
  if (current.id.empty() && !kept.empty() && kept.back()->role == "user" && kept.back()->content == current.content) {
    kept.pop_back();
  }

  struct Taken {
    std::string role;
    std::string text;
    int64_t cost;
  };
  HistoryStats stats;
  std::vector<Taken> taken;  // newest first while walking
  int64_t total = 0;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    std::string text = (*it)->content;
    bool trimmed = false;
    if (text.size() >= kHistoryMaxBytes) {
      // Cut on a character boundary: the budget is in bytes, never above it.
      text = std::string(CutUTF8(text, kHistoryMaxBytes)) + std::string(kTrimMarker);
      trimmed = true;
    }
    // Counted when cut, before the budget decides whether it goes.
    if (trimmed) ++stats.Trimmed;
    const int64_t cost = estimateTokens(text.size());
    if (total + cost > budget || taken.size() >= kHistoryMaxMessages) break;
    taken.push_back({(*it)->role, std::move(text), cost});
    total += cost;
  }
  std::reverse(taken.begin(), taken.end());
  size_t drop = 0;
  while (drop < taken.size() && taken[drop].role != "user") {
    total -= taken[drop].cost;
    ++drop;
  }
  taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(drop));
  stats.Sent = static_cast<int64_t>(taken.size());
  stats.Dropped = static_cast<int64_t>(kept.size()) - stats.Sent;
  stats.Tokens = total;
  taken.push_back({"user", current.content, 0});

  std::vector<Content> contents;
  for (auto& t : taken) {
    const std::string role = t.role == "assistant" ? "model" : "user";
    if (!contents.empty() && contents.back().role == role) {
      contents.back().parts.front().text += "\n\n" + t.text;
      continue;
    }
    Part p;
    p.text = std::move(t.text);
    contents.push_back(Content{role, {std::move(p)}});
  }
  return {std::move(contents), stats};
}

std::string systemPrompt(const models::Bot& bot, const WorkspaceContext& ws, const HistoryStats& hist) {
  std::string out = bot.systemPrompt.empty() ? "You are a coding agent working inside Code Torvex." : bot.systemPrompt;
  out += "\n\nWorkspace context:";
  std::string repo = ws.Repo;
  if (repo.empty() && !ws.Root.empty()) repo = core::filepath::Base(ws.Root);
  if (!repo.empty()) out += "\n- Repository: " + repo;
  if (!ws.Branch.empty()) out += "\n- Branch: " + ws.Branch;
  if (!ws.OpenFile.empty()) {
    out += "\n- Open in the editor: " + ws.OpenFile + " (the user may mean this file when they say \"this file\")";
  } else {
    out += "\n- No file is open in the editor.";
  }
  out += "\n- The workspace root is the current directory for every tool.";
  if (hist.Dropped > 0) {
    out += fmt::format("\n- {} older messages of this conversation were left out to save tokens.", hist.Dropped);
  }
  out +=
      "\n\nUse read_file, list_files and grep to inspect files before answering questions about them. To change a "
      "file, use propose_edit: the user sees the diff and approves or denies it, and nothing is written before that. "
      "Read the file first and quote old_string exactly. When one request needs changes in several files, use "
      "propose_change_set once with all of them instead of several propose_edit calls. Never claim a change was made "
      "unless the tool reported it applied. Shell commands also wait for the user's approval. Keep answers short "
      "unless asked for more.";
  return out;
}

}  // namespace driver::internal
