#pragma once
// The pure pieces of the auto-approve mode's decisions and records: labels,
// hashes, the undo-cap wording, and what the mode reads out of a run's
// summary and output. No state; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/hunt/batch.h"

namespace hunt::internal {

// categoryLabel is the text the operator reads for an ask category;
// "Not a routine step" for "other" and every unknown one.
std::string categoryLabel(std::string_view category);

// changedSince: the file no longer holds what the agent wrote. False
// without an after-hash, while it holds the agent's content, when it is
// back to its content before the batch, and when it neither existed then
// nor exists now.
bool changedSince(const FileRec& f, std::string_view content, bool exists);

// sizeWords words a byte count: "16 MB" for whole mebibytes, "4 KB" for
// whole kibibytes, else "100 bytes".
std::string sizeWords(int64_t n);

// countWords is n and the word, in the plural unless n is one: "1 file",
// "3 files".
std::string countWords(int64_t n, std::string_view one);

// stripToolPrefix drops a leading "<tool>: " from text.
std::string stripToolPrefix(std::string_view text, std::string_view tool);

// exitStatusOf is N of the first "exit status N" in output; without one, 1
// for a failed run and 0 for a good one.
int64_t exitStatusOf(std::string_view output, bool ok);

// firstLine is output, white space trimmed at both ends, up to its first
// line feed.
std::string firstLine(std::string_view output);

struct CheckCounts {
  int64_t passed = 0;
  int64_t total = 0;
};
// checkCountsOf reads the first "P of T passed" (or "P of T checks
// passed") of a checks report; 0 of 0 without one.
CheckCounts checkCountsOf(std::string_view output);

}  // namespace hunt::internal
