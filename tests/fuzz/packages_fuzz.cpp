// The workspace's work-package file (.torvex/goeps.json) as the gateway
// service lists it, and the service's own state file as it reads it at
// start-up; both are files anyone with the workspace can write.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/qarvo/service.h"
#include "tests/fuzz/fuzz.h"

namespace {

namespace fs = std::filesystem;

struct Workspace {
  fs::path root;
  Workspace() {
    std::string tmpl = (fs::temp_directory_path() / "torvex-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    fs::create_directories(root / ".torvex");
    std::ofstream(root / "prompt.md") << "Do the thing.\n";
    fs::create_symlink("/etc/hostname", root / "outside.md");
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void Write(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Workspace ws;
  auto parts = fuzz::Split(fuzz::Text(data, size), '\0', 2);
  Write(ws.root / ".torvex" / "goeps.json", parts[0]);
  fs::path state = ws.root / "state.json";
  Write(state, parts[1]);
  qarvo::ServiceConfig cfg;
  cfg.Root = ws.root.string();
  cfg.StatePath = state.string();
  auto svc = qarvo::Service::New(std::move(cfg));
  (void)svc->Packages();
  (void)svc->Snapshot();
  return 0;
}
