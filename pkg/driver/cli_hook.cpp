#include "pkg/driver/internal/cli_hook.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stop_token>
#include <system_error>

#include "pkg/approvals/ask.h"
#include "pkg/approvals/risk_policy.h"
#include "pkg/core/crypto.h"
#include "pkg/core/filepath.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/log.h"
#include "pkg/driver/cli_driver.h"
#include "pkg/platform/process.h"
#include "pkg/tools/propose_edit.h"
#include "pkg/workspace/safe_path.h"

namespace driver::internal {

namespace {

namespace http = platform::http;
namespace json = core::json;
using namespace std::chrono_literals;

constexpr size_t kHookBodyLimit = 1 << 20;
// The approval wait ends this much before the script's curl gives up, so no
// request stays approvable after the tool use was already blocked.
constexpr int64_t kHookWaitMarginSeconds = 5;

// writeNewFile creates path (which must not exist) with mode and writes data.
core::Result<void> writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return core::Fail(core::filepath::PathError("open", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::filepath::PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (fd.Close() != 0) return core::Fail(core::filepath::PathError("close", path, errno));
  return {};
}

// The program's tools that write one workspace file, and the input member
// that names it.
const char* writtenPathKey(std::string_view toolName) {
  if (toolName == "Write" || toolName == "Edit" || toolName == "MultiEdit") return "file_path";
  if (toolName == "NotebookEdit") return "notebook_path";
  return nullptr;
}

ApprovalHook::FileStamp stampOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  auto ns = [](const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return {true, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

void answer(http::ResponseWriter& w, const std::string& decision, const std::string& reason,
            const std::string& context = "") {
  w.Write(json::ToWire(PreToolUseDecision(decision, reason, context)) + "\n");
}

}  // namespace

core::Result<std::unique_ptr<ApprovalHook>> ApprovalHook::Prepare(const core::Context& ctx, const models::Bot& bot,
                                                                  const models::Thread& thread, sse::Bus* bus,
                                                                  approvals::Broker* broker) {
  if (auto curl = platform::LookPath("curl"); !curl) {
    return core::Fail(core::WithPrefix(curl.error(), "approval hook requires curl on PATH"));
  }
  std::unique_ptr<ApprovalHook> h(new ApprovalHook());
  h->bot_ = bot;
  h->root_ = workspace::FolderOf(ctx, bot.cwd.empty() ? "." : bot.cwd);
  h->thread_ = thread;
  h->threadId_ = thread.id;
  h->bus_ = bus;
  h->broker_ = broker;
  std::tie(h->ctx_, h->cancel_) = core::WithCancel(ctx);
  auto secret = core::RandomHex(32);
  if (!secret) return core::Fail(core::WithPrefix(secret.error(), "failed to generate hook secret"));
  h->secret_ = std::move(*secret);

  http::ServerOptions opts;
  opts.readHeaderTimeout = 10s;
  opts.maxConnections = 32;
  auto server = http::Server::Listen(
      "127.0.0.1", 0, [raw = h.get()](http::ResponseWriter& w, http::Request& r) { raw->handle(w, r); }, opts);
  if (!server) return core::Fail(core::WithPrefix(server.error(), "failed to start approval hook listener"));
  h->server_ = std::move(*server);
  h->serving_ = std::jthread([raw = h.get()] {
    if (auto r = raw->server_->Serve(); !r) core::Logf("[ide] approval hook listener stopped: {}", r.error().Text());
  });

  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = core::filepath::Join(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "torvex-turn-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return core::Fail(
        core::WithPrefix(core::filepath::PathError("mkdtemp", tmpl, errno), "failed to create hook directory"));
  }
  h->dir_ = tmpl;  // from here on the destructor removes it

  const std::string headersPath = core::filepath::Join(h->dir_, "hook-headers");
  const std::string scriptPath = core::filepath::Join(h->dir_, "pretooluse-hook.sh");
  const std::string url = "http://127.0.0.1:" + std::to_string(h->server_->Port()) + "/hook";
  std::string script = fmt::format(
      "#!/bin/sh\n"
      "# Torvex PreToolUse approval hook (generated per turn; fails closed)\n"
      "out=$(curl -sS --fail --noproxy '*' --max-time {} -X POST \\\n"
      "  -H @{} -H \"Content-Type: application/json\" \\\n"
      "  --data-binary @- \"{}\") || {{ echo \"Torvex approval service unavailable; tool call blocked\" >&2; exit 2; "
      "}}\n"
      "printf '%s' \"$out\"\n",
      kHookTimeoutSeconds, platform::ShellQuote(headersPath), url);
  if (auto r = writeNewFile(headersPath, "Authorization: Bearer " + h->secret_ + "\n", 0600); !r) {
    return core::Fail(core::WithPrefix(r.error(), "failed to write hook script"));
  }
  if (auto r = writeNewFile(scriptPath, script, 0700); !r) {
    return core::Fail(core::WithPrefix(r.error(), "failed to write hook script"));
  }
  nlohmann::json settings = {
      {"hooks",
       {{"PreToolUse", nlohmann::json::array({{{"hooks", nlohmann::json::array({{{"command", scriptPath},
                                                                                 {"timeout", kHookTimeoutSeconds},
                                                                                 {"type", "command"}}})},
                                               {"matcher", "*"}}})}}}};
  h->settingsPath_ = core::filepath::Join(h->dir_, "settings.json");
  if (auto r = writeNewFile(h->settingsPath_, json::ToWire(json::Json(settings)), 0600); !r) {
    return core::Fail(core::WithPrefix(r.error(), "failed to write settings file"));
  }
  return h;
}

ApprovalHook::~ApprovalHook() {
  if (cancel_) cancel_();
  if (server_) (void)server_->Shutdown(0ms);
  if (serving_.joinable()) serving_.join();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (ec) core::Logf("[ide] could not remove hook directory {}: {}", dir_, ec.message());
  }
}

void ApprovalHook::handle(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST" || r.path != "/hook" ||
      !core::ConstantTimeEqual(r.header.Get("Authorization"), "Bearer " + secret_)) {
    http::WriteTextError(w, 401, "unauthorized");
    return;
  }
  std::string toolName;
  json::Json toolInput;
  bool ok = r.ReadBody(kHookBodyLimit).has_value();
  if (ok) {
    auto parsed = json::ParseFirst(r.body);
    ok = parsed && parsed->is_object();
    if (ok) {
      auto name = parsed->find("tool_name");
      if (name != parsed->end() && name->is_string()) toolName = name->get<std::string>();
      auto input = parsed->find("tool_input");
      if (input != parsed->end()) toolInput = *input;
      ok = !toolName.empty() && (toolInput.is_null() || toolInput.is_object());
    }
  }
  if (!ok) {
    http::WriteTextError(w, 400, "invalid hook payload");
    return;
  }

  const std::string summary = HookCommandSummary(toolName, toolInput);
  const auto check = approvals::CheckToolUse(&bot_, toolName, summary, root_, toolInput);
  w.Header().Set("Content-Type", "application/json");
  if (!check.needsApproval) {
    w.Write("{}");
    return;
  }
  if (broker_ == nullptr) {
    answer(w, "deny", "Torvex approval broker unavailable");
    return;
  }

  models::ApprovalRequest req;
  req.requestId = core::NewID("req_hook_");
  req.threadId = threadId_;
  req.botId = bot_.id;
  req.requestType = "permission";
  req.tool = toolName;
  req.summary = summary;
  req.command = models::ShellCommand{summary, bot_.cwd};
  req.createdAt = core::Time::Now();

  models::Bot capped = bot_;
  const auto cap = std::chrono::seconds(kHookTimeoutSeconds - kHookWaitMarginSeconds);
  if (approvals::ApprovalTimeout(&bot_) > cap) capped.approvalTimeout = cap.count();
  approvals::AskOptions ao;
  ao.bus = bus_;
  ao.provider = bot_.model.model;
  ao.bot = &capped;
  // What the decision tells the program.
  auto decided = [this, toolName, toolInput, reason = check.reason, requestId = req.requestId](
                     http::ResponseWriter& out, const approvals::Answer& ans) {
    if (ans.Approved()) {
      // Before the answer: the program writes only once it has read it.
      expectWrite(toolName, toolInput, requestId);
      answer(out, "allow", "Approved in Torvex by " + ans.resolution.source,
             approvals::ApprovalNoteForAgent(ans.resolution));
      return;
    }
    const std::string why =
        ans.outcome == approvals::Outcome::kTimedOut ? "approval timed out (auto-denied unattended action)" : reason;
    answer(out, "deny", "Denied in Torvex (" + why + ")" + approvals::NoteForAgent(ans.resolution));
  };

  // The wait ends with the turn, with the hook, or when curl goes away.
  struct Wait {
    std::pair<core::Context, core::CancelFunc> ctx;
    std::optional<std::stop_callback<core::CancelFunc>> clientGone;
  };
  auto wait = std::make_shared<Wait>();
  wait->ctx = core::WithCancel(ctx_);
  wait->clientGone.emplace(r.ctx.StopToken(), wait->ctx.second);
  // The wait for the person holds no thread: the answer is parked and the
  // decision resumes it.
  auto parked = w.Defer();
  if (!parked) {
    auto ans = approvals::Ask(wait->ctx.first, *broker_, req, ao);
    wait->ctx.second();
    if (!ans) return answer(w, "deny", "could not register approval: " + ans.error().Text());
    return decided(w, *ans);
  }
  auto opened = approvals::AskThen(wait->ctx.first, *broker_, req, ao, [parked, wait, decided](approvals::Answer ans) {
    parked->Resume([wait, decided, ans = std::move(ans)](http::ResponseWriter& out, http::Request&) {
      wait->ctx.second();
      decided(out, ans);
    });
  });
  if (!opened) {
    parked->Resume([wait, refused = opened.error()](http::ResponseWriter& out, http::Request&) {
      wait->ctx.second();
      answer(out, "deny", "could not register approval: " + refused.Text());
    });
  }
}

void ApprovalHook::expectWrite(const std::string& toolName, const json::Json& toolInput, const std::string& requestId) {
  const char* key = writtenPathKey(toolName);
  if (key == nullptr || !toolInput.is_object()) return;
  auto it = toolInput.find(key);
  if (it == toolInput.end() || !it->is_string()) return;
  auto sp = workspace::ResolveSafe(root_, it->get<std::string>());
  if (!sp) return;  // outside the workspace: no window shows it
  std::string rel = tools::WorkspaceRelative(root_.spelled(), sp->path);
  if (rel.empty()) rel = sp->rel;
  if (rel.empty()) return;
  core::MutexLock lock(writesMu_);
  writes_.push_back({sp->path, std::move(rel), requestId, stampOf(sp->path)});
}

void ApprovalHook::SettleWrites() {
  std::vector<ExpectedWrite> landed;
  {
    core::MutexLock lock(writesMu_);
    if (writes_.empty()) return;
    std::erase_if(writes_, [&](ExpectedWrite& e) {
      if (stampOf(e.path) == e.before) return false;
      landed.push_back(std::move(e));
      return true;
    });
  }
  const tools::ExecContext origin{&bot_, &thread_, "", nullptr, bus_, nullptr};
  for (auto& e : landed) tools::AnnounceFileEdited(origin, std::move(e.rel), std::move(e.requestId));
}

}  // namespace driver::internal
