#pragma once
// The records of the timed auto-approve mode ("Honey Torvex Mode"): one
// batch with everything it recorded, and State, the JSON view the browser
// client reads. The JSON form of Batch is the state file; members are named
// as their JSON keys and listed in wire order.
//
// Plain values: copying a record copies everything it holds, so a State
// handed out is never changed by the controller afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/core/json.h"
#include "pkg/core/time.h"

namespace hunt {

// FileRec is one file edited through skipped approvals, with its undo
// snapshot.
struct FileRec {
  std::string path;      // as the edit request gave it
  bool existed = false;  // the file existed when its snapshot was taken
  std::string before;    // content before the batch's first skipped edit; "" for a new file
  // Lines inserted and deleted from `before` to what the agent's latest
  // skipped edit wrote: the run's own doing, whatever the file holds later.
  int64_t added = 0;
  int64_t removed = 0;
  std::string afterHash;      // SHA-256 (64 lower-case hex digits) of what the latest skipped edit proposed
  bool changedSince = false;  // the file no longer holds what the agent wrote
};
constexpr auto JsonFields(const FileRec*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = FileRec;
  return std::make_tuple(Field("path", &T::path), Field("existed", &T::existed), OmitEmpty("before", &T::before),
                         Field("added", &T::added), Field("removed", &T::removed),
                         OmitEmpty("afterHash", &T::afterHash), Field("changedSince", &T::changedSince));
}

// RanRec is one automatically approved run that the tool registry reported.
struct RanRec {
  core::Time at;
  std::string tool;
  std::string what;  // the summary without "<tool>: "; "Ran checks" for the checks tool
  bool ok = false;
  int64_t exit = 0;    // "exit status N" of the output; else 1 for a failed run, 0 for a good one
  std::string detail;  // checks tool: the first line of its report
};
constexpr auto JsonFields(const RanRec*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = RanRec;
  return std::make_tuple(Field("at", &T::at), Field("tool", &T::tool), Field("what", &T::what), Field("ok", &T::ok),
                         Field("exit", &T::exit), OmitEmpty("detail", &T::detail));
}

// ApprovedWrite is one file that a request a person approved during the
// batch wrote: not the mode's doing and not covered by Undo, but part of
// what happened in the batch, told apart by the tool that wrote it. Its
// counts are those of the write itself (the file it found and the text it
// wrote), not of the file as it is later.
struct ApprovedWrite {
  core::Time at;  // when the person approved it
  std::string requestId;
  std::string tool;
  std::string path;
  bool isNew = false;
  int64_t added = 0;
  int64_t removed = 0;
};
constexpr auto JsonFields(const ApprovedWrite*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = ApprovedWrite;
  return std::make_tuple(Field("at", &T::at), Field("requestId", &T::requestId), Field("tool", &T::tool),
                         Field("path", &T::path), OmitEmpty("isNew", &T::isNew), Field("added", &T::added),
                         Field("removed", &T::removed));
}

// AskRec is one request that still asked a person.
struct AskRec {
  core::Time at;
  std::string requestId;
  std::string what;
  std::string category;
  std::string label;
  std::string outcome;  // "waiting", then "approved", "denied" or "expired"
  std::string tool;
  int64_t gen = 0;                 // the batch's dirtyGen when it asked
  std::vector<std::string> files;  // the edited paths; for "run_code" the paths written since the last approved run
  // What the request writes when a person approves it. Kept in memory
  // only, as Act::requestId: a request read back from the state file can
  // never be decided.
  std::vector<ApprovedWrite> writes;
};
constexpr auto JsonFields(const AskRec*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = AskRec;
  return std::make_tuple(Field("at", &T::at), Field("requestId", &T::requestId), Field("what", &T::what),
                         Field("category", &T::category), Field("label", &T::label), Field("outcome", &T::outcome),
                         OmitEmpty("tool", &T::tool), OmitEmpty("gen", &T::gen), OmitEmpty("files", &T::files));
}

// Act is one line of the activity log.
struct Act {
  core::Time at;
  std::string kind;  // "skipped", "note", "asked", "checks" or "ran"
  std::string what;
  std::string state;  // the short status shown beside it
  // The request an "asked" line belongs to, so that deciding one request
  // never flips the line of another with the same text. Kept in memory
  // only: requests do not outlive the process, so a line read back from
  // the state file can never be decided.
  std::string requestId;
};
constexpr auto JsonFields(const Act*) {
  using core::json::Field;
  using T = Act;
  return std::make_tuple(Field("at", &T::at), Field("kind", &T::kind), Field("what", &T::what),
                         Field("state", &T::state));
}

// Checks is the result of the last automatically approved checks run.
struct Checks {
  int64_t passed = 0;
  int64_t total = 0;
  bool ok = false;
};
constexpr auto JsonFields(const Checks*) {
  using core::json::Field;
  using T = Checks;
  return std::make_tuple(Field("passed", &T::passed), Field("total", &T::total), Field("ok", &T::ok));
}

// DirtyFile is one path written since the last approved run of the agent's
// code, with the generation of its latest write.
struct DirtyFile {
  std::string path;
  int64_t gen = 0;
};
constexpr auto JsonFields(const DirtyFile*) {
  using core::json::Field;
  using T = DirtyFile;
  return std::make_tuple(Field("path", &T::path), Field("gen", &T::gen));
}

// CmdFile is one file that changed during the batch by other means than a
// skipped agent edit.
struct CmdFile {
  std::string path;    // relative to the workspace, "/"-separated
  std::string change;  // "added", "changed" or "deleted"
  bool operator==(const CmdFile&) const = default;
};
constexpr auto JsonFields(const CmdFile*) {
  using core::json::Field;
  using T = CmdFile;
  return std::make_tuple(Field("path", &T::path), Field("change", &T::change));
}

// Batch is the record of one run of the mode; its JSON form is the state file.
struct Batch {
  std::string id;  // "hqv_" + the start in Unix nanoseconds
  std::string project;
  std::string root;
  int64_t minutes = 0;
  core::Time startedAt;
  core::Time endsAt;
  std::optional<core::Time> endedAt;
  std::string reason;    // "time", "stopped", "app_closed", "project"; "" while running
  std::string decision;  // "kept" or "undone"; "" until decided
  std::vector<FileRec> files;
  std::vector<RanRec> ran;
  std::vector<AskRec> asked;
  std::vector<Act> activity;
  std::optional<Checks> checks;
  int64_t skipped = 0;
  std::vector<std::string> requests;  // ids of the skipped edit requests
  bool codeDirty = false;
  bool undoFull = false;
  std::vector<CmdFile> cmdFiles;  // at most 200
  int64_t cmdMore = 0;
  bool cmdUnknown = false;
  std::vector<std::string> undoSkipped;
  std::vector<std::string> undoRestored;
  std::vector<std::string> cmdSkipped;
  int64_t dirtyGen = 0;
  int64_t approvedGen = 0;
  std::optional<core::Time> runOpenAt;
  std::vector<std::string> editedDuringRun;   // at most 200
  std::vector<DirtyFile> dirty;               // at most 500
  std::vector<ApprovedWrite> approvedWrites;  // in the order they were approved
};
constexpr auto JsonFields(const Batch*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = Batch;
  return std::make_tuple(
      Field("id", &T::id), Field("project", &T::project), Field("root", &T::root), Field("minutes", &T::minutes),
      Field("startedAt", &T::startedAt), Field("endsAt", &T::endsAt), OmitEmpty("endedAt", &T::endedAt),
      OmitEmpty("reason", &T::reason), OmitEmpty("decision", &T::decision), Field("files", &T::files),
      Field("ran", &T::ran), Field("asked", &T::asked), Field("activity", &T::activity),
      OmitEmpty("checks", &T::checks), Field("skipped", &T::skipped), Field("requests", &T::requests),
      Field("codeDirty", &T::codeDirty), OmitEmpty("undoFull", &T::undoFull), Field("cmdFiles", &T::cmdFiles),
      OmitEmpty("cmdMore", &T::cmdMore), OmitEmpty("cmdUnknown", &T::cmdUnknown),
      OmitEmpty("undoSkipped", &T::undoSkipped), OmitEmpty("undoRestored", &T::undoRestored),
      OmitEmpty("cmdSkipped", &T::cmdSkipped), Field("dirtyGen", &T::dirtyGen), Field("approvedGen", &T::approvedGen),
      OmitEmpty("runOpenAt", &T::runOpenAt), OmitEmpty("editedDuringRun", &T::editedDuringRun),
      OmitEmpty("dirty", &T::dirty), Field("approvedWrites", &T::approvedWrites));
}

// State is the JSON view of the mode: the reply of GET /api/hunt and the
// message of every "hunt.state" and "hunt.activity" event.
struct State {
  bool on = false;
  std::string project;
  std::string root;
  int64_t minutes = 0;    // the running batch's; 0 when none runs
  std::string startedAt;  // the running batch's, RFC 3339 without fraction
  std::string endsAt;
  int64_t remainingMs = 0;  // only while running and positive
  std::vector<int64_t> durations;
  int64_t defaultMinutes = 0;
  // A copy of the current batch whose files carry no `before` and no
  // `afterHash`: neither ever leaves the controller.
  std::optional<Batch> batch;
  bool recap = false;  // no batch runs and the current one ended undecided
  int64_t unitMs = 0;
};
constexpr auto JsonFields(const State*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = State;
  return std::make_tuple(Field("on", &T::on), Field("project", &T::project), Field("root", &T::root),
                         OmitEmpty("minutes", &T::minutes), OmitEmpty("startedAt", &T::startedAt),
                         OmitEmpty("endsAt", &T::endsAt), OmitEmpty("remainingMs", &T::remainingMs),
                         Field("durations", &T::durations), Field("defaultMinutes", &T::defaultMinutes),
                         OmitEmpty("batch", &T::batch), Field("recap", &T::recap), Field("unitMs", &T::unitMs));
}

}  // namespace hunt
