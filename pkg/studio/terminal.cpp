#include "pkg/studio/terminal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "pkg/auth/origin.h"
#include "pkg/core/crypto.h"
#include "pkg/core/gotext.h"
#include "pkg/core/json.h"
#include "pkg/core/log.h"
#include "pkg/platform/process.h"
#include "pkg/platform/pty.h"
#include "pkg/platform/websocket.h"
#include "pkg/tools/agent_env.h"
#include "pkg/workspace/folder.h"
#include "pkg/workspace/spawn.h"

namespace studio {

using core::json::Json;

namespace {

constexpr size_t kTicketBytes = 24;
constexpr size_t kReadLimit = 1u << 20;  // one incoming message
constexpr size_t kOutputRead = 32768;    // one read of the terminal, one frame
constexpr uint16_t kDefaultCols = 120;
constexpr uint16_t kDefaultRows = 30;

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

void setEnv(std::vector<std::string>& env, std::string_view name, const std::string& entry) {
  std::erase_if(env, [&](const std::string& e) { return envName(e) == name; });
  env.push_back(entry);
}

// The expected length of the character a byte starts; 0 for a byte that
// starts none.
size_t sequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// The bytes a character's second byte may take after its first: the
// limits that rule out over-long forms, surrogates and code points past
// U+10FFFF.
bool validSecond(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return b >= 0x80 && b <= 0xBF;
  }
}

// incompleteTail is the length of the start of a character at the end of
// s that more bytes could still complete; 0 when there is none.
size_t incompleteTail(std::string_view s) {
  for (size_t k = 1; k <= 3 && k <= s.size(); k++) {
    auto lead = static_cast<unsigned char>(s[s.size() - k]);
    if (lead < 0x80) return 0;
    if (lead <= 0xBF) continue;  // a continuation byte: look further back
    size_t want = sequenceLength(lead);
    if (want <= k) return 0;
    for (size_t i = 1; i < k; i++) {
      auto b = static_cast<unsigned char>(s[s.size() - k + i]);
      if (i == 1 ? !validSecond(lead, b) : (b < 0x80 || b > 0xBF)) return 0;
    }
    return k;
  }
  return 0;
}

// The login shell of the account we run as, from the account database.
std::string accountShell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return pw.pw_shell != nullptr ? pw.pw_shell : "";
}

std::vector<std::string> defaultShell() {
  std::string account = accountShell();
  bool runnable = !account.empty() && account.front() == '/' && ::access(account.c_str(), X_OK) == 0;
  const char* env = std::getenv("SHELL");
  return {internal::chooseShell(account, runnable, env != nullptr ? env : "")};
}

// TermPlace is an open terminal's place in the ticket book, given back
// when the holder goes.
class TermPlace {
 public:
  explicit TermPlace(std::shared_ptr<internal::TicketBook> book) : book_(std::move(book)) {}
  ~TermPlace() { book_->Leave(); }
  TermPlace(const TermPlace&) = delete;
  TermPlace& operator=(const TermPlace&) = delete;

 private:
  const std::shared_ptr<internal::TicketBook> book_;
};

// The exit code a shell reports for a status: its own code, or 128 and
// the signal that ended it, as shells print it.
int64_t exitCode(const platform::ExitStatus& st) { return st.exited ? st.code : 128 + st.signal; }

// originAllowed: no Origin, or an http(s) origin on the loopback host, as
// every other route of the program takes.
bool originAllowed(const http::Request& r) {
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) return true;
  auto u = auth::ParseURL(origin);
  return u && auth::IsLoopbackOrigin(*u);
}

}  // namespace

std::vector<std::string> TermGitColors(const std::vector<std::string>& env) {
  int64_t n = 0;
  for (const auto& e : env) {
    if (envName(e) != "GIT_CONFIG_COUNT" || e.size() == envName(e).size()) continue;
    auto v = core::Atoi(std::string_view(e).substr(envName(e).size() + 1));
    n = v && *v > 0 && *v < (int64_t{1} << 40) ? *v : 0;
  }
  return {
      fmt::format("GIT_CONFIG_KEY_{}=color.status.changed", n),
      fmt::format("GIT_CONFIG_VALUE_{}=yellow", n),
      fmt::format("GIT_CONFIG_KEY_{}=color.status.untracked", n + 1),
      fmt::format("GIT_CONFIG_VALUE_{}=cyan", n + 1),
      fmt::format("GIT_CONFIG_COUNT={}", n + 2),
  };
}

namespace internal {

void storeTicketLocked(Tickets& tickets, std::string ticket, core::Clock::time_point now,
                       std::chrono::milliseconds lifetime) {
  std::erase_if(tickets, [&](const auto& t) { return t.second < now; });
  tickets[std::move(ticket)] = now + lifetime;
}

bool consumeTicketLocked(Tickets& tickets, std::string_view ticket, core::Clock::time_point now) {
  if (ticket.empty()) return false;
  // Every held ticket is compared in full: how long the search takes tells
  // nothing about how much of a guess was right.
  auto match = tickets.end();
  for (auto it = tickets.begin(); it != tickets.end(); ++it) {
    if (core::ConstantTimeEqual(it->first, ticket)) match = it;
  }
  if (match == tickets.end()) return false;
  bool live = now < match->second;
  tickets.erase(match);
  return live;
}

bool TicketBook::Store(std::string ticket, core::Clock::time_point now, std::chrono::milliseconds lifetime) {
  core::MutexLock lock(mu_);
  std::erase_if(tickets_, [&](const auto& t) { return t.second < now; });
  if (tickets_.size() + open_ >= most_) return false;
  storeTicketLocked(tickets_, std::move(ticket), now, lifetime);
  return true;
}

bool TicketBook::Consume(std::string_view ticket, core::Clock::time_point now) {
  core::MutexLock lock(mu_);
  if (!consumeTicketLocked(tickets_, ticket, now)) return false;
  open_++;
  return true;
}

void TicketBook::Leave() {
  core::MutexLock lock(mu_);
  open_--;
}

size_t TicketBook::Open() const {
  core::MutexLock lock(mu_);
  return open_;
}

std::string tooManyTerminals(size_t most) {
  return fmt::format("too many terminals are open ({} at most); close one to open another", most);
}

std::string chooseShell(std::string_view accountShell, bool accountShellRunnable, std::string_view envShell) {
  if (!accountShell.empty() && accountShellRunnable) return std::string(accountShell);
  std::string_view env = core::TrimSpace(envShell);
  if (!env.empty()) return std::string(env);
  return "/bin/sh";
}

std::vector<std::string> termEnv(std::vector<std::string> env) {
  setEnv(env, "TERM", "TERM=xterm-256color");
  setEnv(env, "COLORTERM", "COLORTERM=truecolor");
  setEnv(env, "TORVEX_IDE", "TORVEX_IDE=1");
  for (const auto& e : TermGitColors(env)) setEnv(env, envName(e), e);
  return env;
}

uint16_t termSize(std::string_view value, uint16_t fallback) {
  auto v = core::Atoi(value);
  if (!v || *v <= 0) return fallback;
  return static_cast<uint16_t>(std::min<int64_t>(*v, 65535));
}

// Found by argument-dependent lookup, so in the frame's own namespace.
constexpr auto JsonFields(const TermFrame*) {
  using core::json::Field;
  return std::make_tuple(Field("t", &TermFrame::t), Field("d", &TermFrame::d), Field("c", &TermFrame::c),
                         Field("r", &TermFrame::r));
}

std::optional<TermFrame> parseTermFrame(std::string_view message) {
  auto j = core::json::Parse(message);
  if (!j || !j->is_object()) return std::nullopt;
  TermFrame f;
  if (!core::json::Decode(*j, f)) return std::nullopt;
  return f;
}

std::string Utf8Carry::Take(std::string_view bytes) {
  std::string all = std::move(held_);
  all.append(bytes);
  size_t keep = incompleteTail(all);
  held_.assign(all, all.size() - keep, keep);
  all.resize(all.size() - keep);
  return core::ToValidUTF8(all);
}

std::string Utf8Carry::Flush() { return core::ToValidUTF8(std::exchange(held_, std::string())); }

std::string outputFrame(std::string_view text) {
  Json j = Json::object();
  j["o"] = std::string(text);
  return core::json::ToWire(j);
}

std::string exitFrame(int64_t code) {
  Json j = Json::object();
  j["x"] = code;
  return core::json::ToWire(j);
}

}  // namespace internal

Terminals::Terminals(const Common& common, http::WebSocketHost* host, size_t most, std::chrono::milliseconds ticket)
    : common_(common),
      ticket_(ticket > std::chrono::milliseconds::zero() ? ticket : kTicketLifetime),
      life_(core::WithCancel(core::Context::Background())),
      tickets_(std::make_shared<internal::TicketBook>(most)),
      ownHost_(host == nullptr ? std::make_unique<http::WebSocketHost>() : nullptr),
      host_(host != nullptr ? *host : *ownHost_) {}

Terminals::~Terminals() { Close(); }

void Terminals::Close() {
  life_.second();
  if (ownHost_) ownHost_->Stop();
}

void Terminals::Register(http::ServeMux& mux) {
  mux.Handle("POST /api/studio/term/ticket", [this](http::ResponseWriter& w, http::Request& r) { handleTicket(w, r); });
  mux.Handle("GET /ws/term", [this](http::ResponseWriter& w, http::Request& r) { handleTerm(w, r); });
}

void Terminals::handleTicket(http::ResponseWriter& w, http::Request&) {
  auto ticket = core::RandomHex(kTicketBytes);
  if (!ticket) return http::WriteJSONError(w, 500, ticket.error().Text());
  if (!tickets_->Store(*ticket, core::Clock::now(), ticket_)) {
    return http::WriteJSONError(w, 503, internal::tooManyTerminals(tickets_->Most()));
  }
  Json out = Json::object();
  out["ticket"] = *ticket;
  // The window names the terminal after the shell it will run.
  const std::string program = defaultShell().front();
  out["shell"] = program.substr(program.rfind('/') + 1);
  http::WriteJSON(w, 200, out);
}

void Terminals::handleTerm(http::ResponseWriter& w, http::Request& r) {
  // The Origin first: a page of another site that sends a ticket it
  // learnt must not spend it for the window it belongs to.
  if (!originAllowed(r)) {
    return http::WriteTextError(w, 403,
                                fmt::format("request Origin {} is not authorized for Host {}",
                                            core::Quote(r.header.Get("Origin")), core::Quote(r.host)));
  }
  const http::Values query = r.Query();
  if (!tickets_->Consume(http::FirstValue(query, "ticket"), core::Clock::now())) {
    return http::WriteTextError(w, 401, "invalid or expired terminal ticket");
  }
  // The ticket's place is the terminal's from now on, until its session is over.
  auto place = std::make_shared<TermPlace>(tickets_);
  auto ws = http::WebSocket::Accept(host_, w, r, kReadLimit);
  if (!ws) return;

  platform::ProcessOptions opts;
  opts.argv = defaultShell();
  opts.env = internal::termEnv(tools::WithoutTorvexTokens());
  opts.pty = platform::TermSize{internal::termSize(http::FirstValue(query, "cols"), kDefaultCols),
                                internal::termSize(http::FirstValue(query, "rows"), kDefaultRows)};
  // The shell starts in the workspace it opened, by descriptor.
  const workspace::Folder root = workspace::Folder::Open(common_.Root());
  auto shell = workspace::StartIn(root, opts);
  core::UniqueFd relayFd;
  if (shell) relayFd.reset(::fcntl((*shell)->PtyFd(), F_DUPFD_CLOEXEC, 0));
  if (!shell || !relayFd) {
    std::string why = shell ? "dup: " + std::string(std::strerror(errno)) : shell.error().Text();
    (void)(*ws)->SendText(internal::outputFrame("failed to start the terminal: " + why + "\r\n"));
    return;  // dropped without a close or an exit frame
  }

  // What the session's hooks share; they run one at a time on the
  // session's strand, and the last of them (onClosed) ends it all.
  struct Shell {
    std::unique_ptr<platform::Process> proc;
    internal::Utf8Carry carry;
    core::Context ctx;
    core::CancelFunc cancel;
    std::optional<std::stop_callback<core::CancelFunc>> onShutdown;
    std::shared_ptr<TermPlace> place;
  };
  auto sh = std::make_shared<Shell>();
  sh->proc = std::move(*shell);
  sh->place = std::move(place);
  // The session ends with the connection, the program's stop or the studio.
  std::tie(sh->ctx, sh->cancel) = core::WithCancel(life_.first);
  sh->onShutdown.emplace(r.shutdown.StopToken(), sh->cancel);

  http::WebSocket::RelayHooks hooks;
  hooks.readSize = kOutputRead;
  hooks.endReason = "exited";
  // The shell's exit, awaited once its output ended without holding a
  // thread; without a pidfd (an old kernel) onEnd's wait blocks instead.
  hooks.endAfter.reset(static_cast<int>(::syscall(SYS_pidfd_open, sh->proc->Pid(), 0)));
  hooks.onMessage = [sh](std::string_view message) -> std::string {
    auto f = internal::parseTermFrame(message);
    if (!f) return "";
    if (f->t == "i") return f->d;
    if (f->t == "r" && f->c > 0 && f->r > 0) {
      auto cap = [](int64_t v) { return static_cast<uint16_t>(std::min<int64_t>(v, 65535)); };
      (void)platform::ResizePty(sh->proc->PtyFd(), {cap(f->c), cap(f->r)});
    }
    return "";
  };
  hooks.onOutput = [sh](std::string_view bytes) -> std::string {
    std::string text = sh->carry.Take(bytes);
    return text.empty() ? std::string() : internal::outputFrame(text);
  };
  hooks.onEnd = [sh]() -> std::vector<std::string> {
    std::vector<std::string> last;
    if (std::string rest = sh->carry.Flush(); !rest.empty()) last.push_back(internal::outputFrame(rest));
    auto st = sh->proc->Wait(sh->ctx);
    last.push_back(internal::exitFrame(st ? exitCode(*st) : 1));
    return last;
  };
  // Nothing of the session outlives its connection: every process of the
  // session is killed and the shell reaped as soon as the window's close
  // arrives or the connection goes, whichever is first.
  hooks.onClosed = [sh] {
    sh->onShutdown.reset();
    sh->cancel();
    sh->proc.reset();
    sh->place.reset();
  };
  http::WebSocket::Relay(*std::move(ws), sh->ctx, std::move(relayFd), std::move(hooks));
}

}  // namespace studio
