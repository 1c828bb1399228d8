#include "pkg/studio/studio.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/studio/jira.h"

namespace studio {

namespace fp = core::filepath;
using core::json::Json;

core::Result<std::unique_ptr<Studio>> Studio::New(Config cfg) {
  std::string abs = TRY(fp::Abs(cfg.Workspace));
  std::string root = TRY(fp::EvalSymlinks(abs));
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return core::Failf("{} is not a directory", cfg.Workspace);
  return std::unique_ptr<Studio>(new Studio(std::move(cfg), std::move(root)));
}

namespace {

JiraConfig jiraConfig(const Config& cfg, const Common& common) {
  JiraConfig j;
  j.MCPURL = cfg.JiraMCPURL;
  j.ConnectionsDir = cfg.ConnectionsDir;
  j.ListenAddr = cfg.ListenAddr;
  j.Approvals = cfg.Approvals;
  j.Out = &common;
  return j;
}

}  // namespace

Studio::Studio(Config cfg, std::string root)
    : cfg_(std::move(cfg)),
      report_(cfg_.Bus, cfg_.Store),
      common_(std::move(root), report_, cfg_.Actor, [this] { checks_.NoteWorkspaceChanged(); }),
      files_(common_),
      git_(common_, cfg_.GitName, cfg_.GitEmail),
      checks_(common_, git_),
      plans_(common_, cfg_.Planner, cfg_.Approvals),
      terminals_(common_, cfg_.Sockets, Terminals::kMostTerminals, cfg_.TerminalTicket),
      model_(common_, cfg_.Model, cfg_.Driver, cfg_.SettingsPath, cfg_.Named),
      jira_(std::make_unique<JiraRail>(jiraConfig(cfg_, common_))) {}

Studio::~Studio() { Close(); }

void Studio::Close() {
  checks_.Close();
  plans_.Close();
  model_.Close();
  terminals_.Close();
}

void Studio::Register(http::ServeMux& mux) {
  mux.Handle("GET /api/studio/info", [this](http::ResponseWriter& w, http::Request& r) { handleInfo(w, r); });
  mux.Handle("GET /api/studio/agent-context", [this](http::ResponseWriter& w, http::Request& r) {
    http::WriteJSON(w, 200, core::json::Encode(AgentContext(r.ctx)));
  });
  files_.Register(mux);
  git_.Register(mux);
  checks_.Register(mux);
  plans_.Register(mux);
  terminals_.Register(mux);
  model_.Register(mux);
  jira_->Register(mux);
}

void Studio::handleInfo(http::ResponseWriter& w, http::Request& r) {
  GitStatus st = git_.Status(r.ctx);
  Json out = Json::object();
  out["workspace"] = fp::Base(Root());
  out["root"] = Root();
  out["git"] = core::json::Encode(st.branch);
  out["changed"] = static_cast<int64_t>(st.files.size());
  out["actor"] = common_.Actor(r);
  out["version"] = cfg_.Version;
  out["driver"] = cfg_.Driver;
  auto checks = checks_.Commands();
  out["checks"] = core::json::Encode(checks.checks);
  if (!checks.fileError.empty()) out["checksFileError"] = checks.fileError;
  out["model"] = driver::ModelStatusJSON(model_.Status());
  http::WriteJSON(w, 200, out);
}

driver::WorkspaceContext Studio::AgentContext(const core::Context& ctx) {
  // One 2 s budget shared by every git call; each field keeps its fallback
  // when its command fails.
  auto [bounded, cancel] = core::WithTimeout(ctx, std::chrono::seconds(2));
  driver::WorkspaceContext wc;
  wc.Root = Root();
  wc.Repo = fp::Base(Root());
  if (Git::Out url = git_.Run(bounded, {"remote", "get-url", "origin"}); !url.failure) {
    std::string u(core::TrimSpace(url.out));
    std::replace(u.begin(), u.end(), '\\', '/');
    while (!u.empty() && u.back() == '/') u.pop_back();
    std::string last = u.substr(u.find_last_of('/') == std::string::npos ? 0 : u.find_last_of('/') + 1);
    if (last.size() >= 4 && last.ends_with(".git")) last.resize(last.size() - 4);
    if (!last.empty() && last != ".") wc.Repo = last;
  }
  if (Git::Out sym = git_.Run(bounded, {"symbolic-ref", "--short", "HEAD"}); !sym.failure) {
    wc.Branch = std::string(core::TrimSpace(sym.out));
  } else if (Git::Out head = git_.Run(bounded, {"rev-parse", "--short", "HEAD"}); !head.failure) {
    wc.Branch = "detached HEAD at " + std::string(core::TrimSpace(head.out));
  }
  cancel();
  wc.OpenFile = files_.Focused();
  return wc;
}

}  // namespace studio
