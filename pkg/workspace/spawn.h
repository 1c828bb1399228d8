#pragma once
// Child processes started in a workspace folder held open (folder.h): the
// child enters the folder through its descriptor, never by its name, so a
// folder swapped for a link (or another folder) after it was opened and
// confined cannot send the child anywhere else. The folder's name is kept
// only for error texts.
//
// Both calls are platform::Process::Start and platform::Run with opts
// pointed at dir, and share their threads, blocking and outcomes. An
// unnamed dir keeps our own folder. A dir that is named but could not be
// opened fails the call with dir's own error ("invalid cwd: ...",
// "workspace cwd is required"), before anything is started.

#include <memory>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/platform/process.h"
#include "pkg/workspace/folder.h"

namespace workspace {

// StartIn starts opts in dir; dir need not outlive the call.
core::Result<std::unique_ptr<platform::Process>> StartIn(const Folder& dir, platform::ProcessOptions opts);

// RunIn runs opts in dir to its end (platform::Run).
core::Result<platform::ExitStatus> RunIn(const core::Context& ctx, const Folder& dir, platform::ProcessOptions opts,
                                         const platform::OutputSink& outSink, const platform::OutputSink& errSink);

}  // namespace workspace
