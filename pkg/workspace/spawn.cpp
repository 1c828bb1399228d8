#include "pkg/workspace/spawn.h"

namespace workspace {

namespace {

// inFolder points opts at dir's descriptor, or fails with dir's error.
core::Result<void> inFolder(const Folder& dir, platform::ProcessOptions& opts) {
  if (dir.Unnamed()) return {};
  if (const core::Error* err = dir.error()) return core::Fail(*err);
  opts.dirFd = dir.fd();
  opts.dir = dir.path();
  return {};
}

}  // namespace

core::Result<std::unique_ptr<platform::Process>> StartIn(const Folder& dir, platform::ProcessOptions opts) {
  TRY(inFolder(dir, opts));
  return platform::Process::Start(opts);
}

core::Result<platform::ExitStatus> RunIn(const core::Context& ctx, const Folder& dir, platform::ProcessOptions opts,
                                         const platform::OutputSink& outSink, const platform::OutputSink& errSink) {
  TRY(inFolder(dir, opts));
  return platform::Run(ctx, opts, outSink, errSink);
}

}  // namespace workspace
