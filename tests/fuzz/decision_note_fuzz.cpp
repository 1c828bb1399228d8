// The answer of a decision as the resolve route takes it from the window:
// a note, or a change set's JSON answer with its note.
#include <cstdlib>

#include "pkg/approvals/ask.h"
#include "pkg/core/gotext.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  models::ApprovalResolution res{"req_1", "deny", "operator", std::string(fuzz::Text(data, size))};
  const std::string note = approvals::DecisionNote(res);
  // The note is trimmed, and what the agent reads carries it or nothing.
  if (core::TrimSpace(note) != note) std::abort();
  const std::string forAgent = approvals::NoteForAgent(res);
  if (note.empty() != forAgent.empty()) std::abort();
  if (!note.empty() && !forAgent.ends_with(note)) std::abort();
  const std::string approved = approvals::ApprovalNoteForAgent(res);
  if (note.empty() != approved.empty()) std::abort();
  if (!note.empty() && !approved.ends_with(note)) std::abort();
  return 0;
}
