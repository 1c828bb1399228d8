#pragma once
// Constructors of the self-approving tools that NewAgentRegistry holds:
// each asks the operator itself through the registry's broker and so runs
// without the gate. The tools keep a reference to the registry's
// ExecContext and its workspace directory, so the registry must outlive
// them (it does: both live for one turn).

#include <memory>

#include "pkg/tools/registry.h"

namespace tools {

// propose_edit: one file's change, written only after an "allow".
std::shared_ptr<Tool> NewProposeEditTool(const Registry& registry);

// propose_change_set: two to eight files' changes, accepted file by file.
std::shared_ptr<Tool> NewChangeSetTool(const Registry& registry);

}  // namespace tools
