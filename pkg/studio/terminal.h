#pragma once
// Terminals is the window's terminals: a one-time ticket fetched through
// the API admits one websocket, behind which the operator's shell runs on
// a pseudo-terminal in the workspace until either side ends it, the program
// stops or the terminals close. The handler returns after the upgrade: the
// session runs on a websocket host, which holds no handler thread.
// Below it, the pieces the routes put together: the tickets, the choice of
// shell and its environment, the frames of the terminal websocket and the
// carrying of split UTF-8 characters.
//
// Terminals is thread-safe: the tickets are under a lock of their own, and
// nothing else changes after construction.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/platform/http.h"
#include "pkg/platform/router.h"
#include "pkg/platform/websocket.h"
#include "pkg/studio/common.h"

namespace studio {

// TermGitColors gives the five entries that colour git's status in a
// terminal, numbered after the operator's own GIT_CONFIG_COUNT entries (the
// last GIT_CONFIG_COUNT entry of env when it is a decimal number above 0,
// else none): the keys and values of color.status.changed and
// color.status.untracked, then the raised GIT_CONFIG_COUNT.
std::vector<std::string> TermGitColors(const std::vector<std::string>& env);

namespace internal {

// Tickets maps each terminal ticket to its expiry; both functions below
// must be called with the lock of its owner held.
using Tickets = std::map<std::string, core::Clock::time_point>;

// storeTicketLocked drops every ticket expired at now and stores ticket
// with expiry now + lifetime.
void storeTicketLocked(Tickets& tickets, std::string ticket, core::Clock::time_point now,
                       std::chrono::milliseconds lifetime);

// consumeTicketLocked: an unknown ticket (the empty one too) gives false;
// a known one is removed whatever its age and gives whether now lies
// before its expiry. Compared in constant time against every ticket held.
bool consumeTicketLocked(Tickets& tickets, std::string_view ticket, core::Clock::time_point now);

// TicketBook is the studio's terminal tickets and the terminals open,
// under a lock of their own, within a bound: a live ticket holds a place
// as an open terminal does, so that every ticket minted is a terminal that
// can open, and no crowd of windows racing to open theirs can pass the
// bound between the ticket and the upgrade. Thread-safe.
class TicketBook {
 public:
  // most: the places, tickets and terminals together; at least 1.
  explicit TicketBook(size_t most) : most_(std::max<size_t>(most, 1)) {}

  // Store is storeTicketLocked when a place is free after the expired
  // tickets are dropped; false, with nothing stored, when none is.
  bool Store(std::string ticket, core::Clock::time_point now, std::chrono::milliseconds lifetime);
  // Consume is consumeTicketLocked; a ticket that admits hands its place to
  // the terminal it opens, which gives it back with Leave.
  bool Consume(std::string_view ticket, core::Clock::time_point now);
  void Leave();

  size_t Most() const { return most_; }
  // The terminals open now.
  size_t Open() const;

 private:
  const size_t most_;
  mutable core::Mutex mu_;
  Tickets tickets_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;
};

// tooManyTerminals is the refusal of a ticket past the bound, as the
// window shows it after "Could not open a terminal: ".
std::string tooManyTerminals(size_t most);

// chooseShell: the account's login shell when it is set and runnable,
// else SHELL trimmed of white space when that is not empty, else /bin/sh.
std::string chooseShell(std::string_view accountShell, bool accountShellRunnable, std::string_view envShell);

// termEnv is env with TERM=xterm-256color, COLORTERM=truecolor,
// TORVEX_IDE=1 and TermGitColors, each replacing every inherited entry of
// its name, so that the shell sees each name once.
std::vector<std::string> termEnv(std::vector<std::string> env);

// termSize reads a cols or rows query value: a decimal number above 0,
// capped at what a terminal holds (65535); anything else gives fallback.
uint16_t termSize(std::string_view value, uint16_t fallback);

// A frame from the window: input ("i", with d) or a resize ("r", with c
// and r); nullopt for a message that is no frame object.
struct TermFrame {
  std::string t;
  std::string d;
  int64_t c = 0;
  int64_t r = 0;
};
std::optional<TermFrame> parseTermFrame(std::string_view message);

// Utf8Carry turns the terminal's output, read by read, into valid UTF-8:
// each byte that cannot be part of a character becomes U+FFFD, and a
// character split between two reads is held back until its rest arrives.
// Not thread-safe.
class Utf8Carry {
 public:
  // Take gives the text of everything up to an incomplete character at the
  // end of carried-over bytes plus bytes, which it keeps for the next call.
  std::string Take(std::string_view bytes);
  // Flush gives what is still held, its bytes replaced, at the end of the output.
  std::string Flush();

 private:
  std::string held_;  // at most 3 bytes: the start of one character
};

// The text frames to the window: output and the exit code.
std::string outputFrame(std::string_view text);
std::string exitFrame(int64_t code);

}  // namespace internal

class Terminals {
 public:
  // The most terminals open at once, tickets not yet used counted. Each
  // costs a shell and about seven descriptors (32 open took 227): its
  // socket, which counts under the HTTP server's connection bound, and
  // beside it the pseudo-terminal, the copy of it the session reads, the
  // shell's pidfd and the wake-ups of the session's stop. Start-up leaves
  // 512 descriptors outside the connection bound for everything that is
  // no connection; 32 terminals take about 200 of them, which leaves the
  // files, pipes and children of the rest of the program more than they
  // use, and is more terminals than a window shows.
  static constexpr size_t kMostTerminals = 32;

  // How long a ticket lasts unless the constructor is given less.
  static constexpr std::chrono::milliseconds kTicketLifetime{30'000};

  // common must outlive this. The sessions run on host, which must
  // outlive this; none: on a host of their own, stopped by Close. most:
  // the bound above; the tests lower it. ticket: a ticket's lifetime, zero
  // or less for kTicketLifetime; the tests shorten it.
  explicit Terminals(const Common& common, http::WebSocketHost* host = nullptr, size_t most = kMostTerminals,
                     std::chrono::milliseconds ticket = kTicketLifetime);
  // Close's work when it has not run.
  ~Terminals();
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  // Close ends every session still open: each closes with 1001, then its
  // shell's processes are killed and the shell reaped. It waits for them
  // only on a host of their own; later calls do nothing.
  void Close();

  // Register mounts the ticket and websocket routes; a conflicting pattern
  // aborts. Past the bound the ticket route answers 503 with
  // internal::tooManyTerminals. The websocket route checks the Origin
  // before it spends the ticket: a refused attempt leaves it to the window
  // it was minted for.
  void Register(http::ServeMux& mux);

 private:
  void handleTicket(http::ResponseWriter& w, http::Request& r);
  void handleTerm(http::ResponseWriter& w, http::Request& r);

  const Common& common_;
  const std::chrono::milliseconds ticket_;
  // Ends every session when the terminals close.
  const std::pair<core::Context, core::CancelFunc> life_;
  // Self-synchronised; shared with the sessions, which give their places
  // back as they end, after the terminals are gone too.
  const std::shared_ptr<internal::TicketBook> tickets_;
  const std::unique_ptr<http::WebSocketHost> ownHost_;  // when none was given
  http::WebSocketHost& host_;
};

}  // namespace studio
