#include "cmd/torvex-ide/leftovers.h"

#include <string_view>

#include "cmd/torvex-ide/launch_page.h"
#include "pkg/core/filepath.h"
#include "pkg/core/log.h"
#include "pkg/hunt/controller.h"
#include "pkg/mcpauth/store.h"
#include "pkg/qarvo/service.h"
#include "pkg/tools/agent_env.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/write_journal.h"

namespace ide {

namespace fp = core::filepath;

namespace {

// tempsBeside removes, in the folders of the given files, each file's own
// temporary and those of older builds (whose names only this program
// makes).
int tempsBeside(const std::vector<std::string>& files) {
  int removed = 0;
  std::vector<std::string> done;
  for (const auto& f : files) {
    if (f.empty()) continue;
    const std::string dir = fp::Dir(f);
    bool seen = false;
    for (const auto& d : done) seen = seen || d == dir;
    if (seen) continue;
    done.push_back(dir);
    std::vector<std::string> own;
    for (const auto& g : files) {
      if (!g.empty() && fp::Dir(g) == dir) own.push_back(workspace::TempNameFor(fp::Base(g), true));
    }
    removed += workspace::RemoveLeftoverTemps(dir, [&](std::string_view name) {
      for (const auto& t : own) {
        if (name == t) return true;
      }
      return workspace::IsWriteTempName(name);
    });
  }
  return removed;
}

}  // namespace

std::string writeJournalPath(const Options& o) {
  if (o.settings.empty()) return "";
  std::string state = fp::StatePathBeside(o.settings, "writes", o.workspace);  // writes-<hash>.json
  return state.substr(0, state.size() - std::string_view(".json").size()) + ".list";
}

void removeLeftovers(const Options& o) {
  std::vector<std::string> stateFiles{o.settings, o.tokenFile};
  if (!o.settings.empty()) {
    const std::string huntState = hunt::StatePathFor(o.settings, o.workspace);
    stateFiles.push_back(huntState);
    stateFiles.push_back(huntState + ".scan");  // the auto-approve mode's scan file beside its state
    stateFiles.push_back(qarvo::StatePathFor(o.settings, o.workspace));
  }
  int removed = tempsBeside(stateFiles);
  removed += mcpauth::Store(o.connectionsDir).RemoveLeftovers();
  // The workspace is not walked: on a large repository that costs seconds
  // at every start, while a crash can only have left temporaries in the
  // folders the last run wrote in, which the journal names.
  if (const std::string journal = writeJournalPath(o); !journal.empty()) {
    if (auto fromWrites = workspace::StartWriteJournal(journal)) {
      removed += *fromWrites;
    } else {
      core::Logf("[ide] write journal not started: {}", fromWrites.error().Text());
    }
  }
  if (removed > 0) core::Logf("[ide] removed {} leftover temporary files of interrupted writes", removed);
  // The launch pages of runs that ended without removing theirs (a kill, a
  // crash); a live run's page is locked and stays. Their codes died with
  // their run, so they go without a word.
  if (const std::string pages = launchPageDir(); !pages.empty()) {
    (void)workspace::RemoveLeftoverTemps(pages, isLaunchPageName);
  }
  // The private homes of the agent's commands in runs that were killed go
  // without a word, as their launch pages do: nothing in them is the
  // operator's.
  (void)tools::RemoveLeftoverAgentHomes(tools::AgentHomeParent());
}

}  // namespace ide
