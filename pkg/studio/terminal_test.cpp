#include "pkg/studio/terminal.h"

#include <sys/types.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "pkg/core/json.h"
#include "pkg/core/testing/temp_dir.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/platform/router.h"
#include "pkg/platform/testing/http_test_client.h"
#include "pkg/report/report.h"

namespace studio::internal {
namespace {

using namespace std::chrono_literals;

TEST(Utf8Carry, CarriesACharacterSplitBetweenReads) {
  // "é" is C3 A9, "€" E2 82 AC, "😀" F0 9F 98 80.
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> want;  // one text per read, then the flush
  } cases[] = {
      {"two-byte character split", {"a\xC3", "\xA9z"}, {"a", "\xC3\xA9z", ""}},
      {"three-byte character over three reads", {"\xE2", "\x82", "\xAC!"}, {"", "", "\xE2\x82\xAC!", ""}},
      {"four-byte character split after three", {"x\xF0\x9F\x98", "\x80"}, {"x", "\xF0\x9F\x98\x80", ""}},
      {"a byte that starts nothing is replaced at once", {"a\xFF", "b"}, {"a\xEF\xBF\xBD", "b", ""}},
      {"a start broken by the next read is replaced byte by byte",
       {"\xE2\x82", "A"},
       {"",
        "\xEF\xBF\xBD\xEF\xBF\xBD"
        "A",
        ""}},
      {"an impossible second byte is not held", {"\xE0\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD", ""}},
      {"a surrogate's start is not held", {"\xED\xA0"}, {"\xEF\xBF\xBD\xEF\xBF\xBD", ""}},
      {"the end of the output flushes what is held", {"ok\xF0\x9F"}, {"ok", "\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"a whole character at the end is not held", {"\xC3\xA9"}, {"\xC3\xA9", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Utf8Carry carry;
    std::vector<std::string> got;
    for (const auto& r : c.reads) got.push_back(carry.Take(r));
    got.push_back(carry.Flush());
    EXPECT_EQ(got, c.want);
  }
}

TEST(Tickets, AdmitOneAttemptWhileFresh) {
  const auto t0 = core::Clock::now();
  Tickets tickets;
  storeTicketLocked(tickets, "aaaa", t0, 30s);
  EXPECT_TRUE(consumeTicketLocked(tickets, "aaaa", t0 + 29s));
  EXPECT_FALSE(consumeTicketLocked(tickets, "aaaa", t0 + 29s)) << "a ticket admits one attempt";

  storeTicketLocked(tickets, "bbbb", t0, 30s);
  EXPECT_FALSE(consumeTicketLocked(tickets, "bbbb", t0 + 31s)) << "expired";
  EXPECT_TRUE(tickets.empty()) << "the expired ticket is spent by the attempt that found it";

  storeTicketLocked(tickets, "cccc", t0, 30s);
  EXPECT_FALSE(consumeTicketLocked(tickets, "", t0));
  EXPECT_FALSE(consumeTicketLocked(tickets, "ccc", t0)) << "a prefix is no ticket";
  EXPECT_FALSE(consumeTicketLocked(tickets, "cccd", t0));
  EXPECT_EQ(tickets.size(), 1u) << "a wrong guess spends nothing";

  storeTicketLocked(tickets, "dddd", t0 + 31s, 30s);
  EXPECT_EQ(tickets.count("cccc"), 0u) << "minting prunes the expired";
  EXPECT_EQ(tickets.count("dddd"), 1u);
}

// A live ticket holds a place as an open terminal does: minting past the
// bound is refused, and a terminal that closes or a ticket that expires
// frees its place.
TEST(TicketBook, EveryLiveTicketAndOpenTerminalHoldsAPlace) {
  const auto t0 = core::Clock::now();
  TicketBook book(2);
  struct Step {
    const char* what;
    std::function<bool()> act;
    bool want;
  } steps[] = {
      {"a first ticket", [&] { return book.Store("a", t0, 30s); }, true},
      {"a second ticket, at the bound", [&] { return book.Store("b", t0, 30s); }, true},
      {"a third, past it", [&] { return book.Store("c", t0, 30s); }, false},
      {"the refused ticket was never stored", [&] { return book.Consume("c", t0); }, false},
      {"a ticket opens a terminal", [&] { return book.Consume("a", t0); }, true},
      {"its terminal keeps its place", [&] { return book.Store("d", t0, 30s); }, false},
      {"the terminal closes", [&] { return book.Leave(), book.Open() == 0; }, true},
      {"its place is free", [&] { return book.Store("d", t0, 30s); }, true},
      {"at the bound again", [&] { return book.Store("e", t0, 30s); }, false},
      {"expired tickets free theirs", [&] { return book.Store("e", t0 + 31s, 30s); }, true},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.act(), s.want);
  }
}

// alive: the process exists and is no zombie.
bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t at = stat.rfind(')');
  return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] != 'Z' && stat[at + 2] != 'X';
}

// The routes over a real server and real shells: tickets past the bound are
// refused with the message the window shows, a terminal that closes frees
// its place, and a refused Origin leaves the ticket to its window.
class TerminalRoutes : public ::testing::Test {
 protected:
  static constexpr size_t kMost = 2;

  TerminalRoutes() : common_(ws_.path(), report_, {}), terms_(common_, nullptr, kMost) {
    terms_.Register(mux_);
    srv_ = std::make_unique<platform::testing::TestServer>(
        [this](http::ResponseWriter& w, http::Request& r) { mux_.ServeHTTP(w, r); });
  }
  ~TerminalRoutes() override {
    terms_.Close();
    srv_.reset();
  }

  // mint answers the ticket route's status and body.
  std::pair<int, std::string> mint() {
    platform::testing::RawConn c(srv_->Port());
    c.Send("POST /api/studio/term/ticket HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    auto res = c.Read();
    if (!res) return {0, ""};
    return {res->status, res->body};
  }
  std::string ticket() {
    auto [status, body] = mint();
    EXPECT_EQ(status, 200) << body;
    auto j = core::json::Parse(body);
    return j && j->is_object() && (*j)["ticket"].is_string() ? (*j)["ticket"].get<std::string>() : "";
  }

  struct Term {
    boost::asio::io_context ioc;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
    int status = 0;  // of the upgrade's answer
  };
  // open tries the websocket with the ticket, from origin when not empty.
  std::unique_ptr<Term> open(const std::string& tkt, const std::string& origin = "") {
    auto t = std::make_unique<Term>();
    t->ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), srv_->Port()});
    t->ws.set_option(boost::beast::websocket::stream_base::decorator([origin](auto& req) {
      if (!origin.empty()) req.set(boost::beast::http::field::origin, origin);
    }));
    boost::beast::websocket::response_type res;
    boost::system::error_code ec;
    t->ws.handshake(res, "127.0.0.1", "/ws/term?ticket=" + tkt, ec);
    t->status = res.result_int();
    return t;
  }

  // type sends one line of input to the shell.
  static void type(Term& t, const std::string& line) {
    core::json::Json j = core::json::Json::object();
    j["t"] = "i";
    j["d"] = line + "\r";
    t.ws.write(boost::asio::buffer(core::json::ToWire(j)));
  }
  // readUntil reads the terminal's frames until their text so far matches
  // want (or, without one, until the connection is over), within the
  // tests' patience; gives the text read.
  static std::string readUntil(Term& t, const std::optional<std::regex>& want) {
    std::string got;
    boost::beast::flat_buffer buf;
    std::function<void()> next = [&] {
      t.ws.async_read(buf, [&](boost::system::error_code ec, size_t) {
        if (ec) return;
        got += boost::beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        if (!want || !std::regex_search(got, *want)) next();
      });
    };
    next();
    t.ioc.restart();
    t.ioc.run_for(core::testing::kPatience);
    if (!t.ioc.stopped()) {
      boost::system::error_code ignored;
      t.ws.next_layer().cancel(ignored);
      t.ioc.restart();
      t.ioc.run();
    }
    return got;
  }
  // shellPid asks the shell for its pid; the quotes keep the echoed command
  // line from matching. 0 when it does not answer.
  static pid_t shellPid(Term& t) {
    type(t, R"(echo "pi""d:$$:")");
    const std::regex said("pid:([0-9]+):");
    std::smatch m;
    std::string got = readUntil(t, said);
    return std::regex_search(got, m, said) ? static_cast<pid_t>(std::stol(m[1].str())) : 0;
  }

  core::testing::TempDir ws_;
  report::Reporter report_{nullptr, nullptr};
  Common common_;
  Terminals terms_;
  http::ServeMux mux_;
  std::unique_ptr<platform::testing::TestServer> srv_;
};

TEST_F(TerminalRoutes, PastTheBoundATicketIsRefusedUntilATerminalCloses) {
  std::vector<std::string> tickets;
  for (size_t i = 0; i < kMost; i++) tickets.push_back(ticket());
  auto [status, body] = mint();
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body, R"({"error":"too many terminals are open (2 at most); close one to open another"})"
                  "\n");

  auto first = open(tickets[0]);
  ASSERT_EQ(first->status, 101);
  auto second = open(tickets[1]);
  ASSERT_EQ(second->status, 101);
  EXPECT_EQ(mint().first, 503) << "two terminals open";

  first->ws.close(boost::beast::websocket::close_code::normal);
  ASSERT_TRUE(core::testing::Eventually([&] { return mint().first == 200; })) << "the closed terminal's place";
  EXPECT_EQ(mint().first, 503) << "one place was freed, and the ticket took it";
}

TEST_F(TerminalRoutes, AForeignOriginLeavesTheTicketUsable) {
  const std::string tkt = ticket();
  EXPECT_EQ(open(tkt, "http://evil.example")->status, 403);
  EXPECT_EQ(open(tkt, "http://127.0.0.1:1")->status, 101) << "the ticket is still the window's";
  EXPECT_EQ(open(tkt)->status, 401) << "and then spent";
}

// However a terminal ends, its shell ends and its place is free for the
// next ticket: the window's close, whether its socket then closes or stays
// open and unread; a socket closed without a close; the shell's exit.
TEST_F(TerminalRoutes, EveryEndingEndsTheShellAndFreesItsPlace) {
  struct Case {
    const char* what;
    std::function<void(Term&)> end;
  };
  const Case cases[] = {
      {"the window closes", [](Term& t) { t.ws.close(boost::beast::websocket::close_code::normal); }},
      {"the window's close, then its socket stays open and unread",
       [](Term& t) {
         // A masked close frame with the code 1000 (a zero mask).
         boost::asio::write(t.ws.next_layer(), boost::asio::buffer(std::string("\x88\x82\0\0\0\0\x03\xe8", 8)));
       }},
      {"the socket closes without a close", [](Term& t) { t.ws.next_layer().close(); }},
      {"the shell exits",
       [](Term& t) {
         type(t, "exit 3");
         EXPECT_NE(readUntil(t, std::nullopt).find(R"({"x":3})"), std::string::npos);
       }},
  };
  // Another terminal holds the other place throughout: a ticket is minted
  // only while the ended terminal's place is free.
  auto other = open(ticket());
  ASSERT_EQ(other->status, 101);
  std::string tkt = ticket();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto t = open(tkt);
    ASSERT_EQ(t->status, 101);
    const pid_t pid = shellPid(*t);
    ASSERT_GT(pid, 0) << "the shell answers";
    EXPECT_EQ(mint().first, 503) << "both places are taken";
    tc.end(*t);
    EXPECT_TRUE(core::testing::Eventually([&] { return !alive(pid); })) << "the shell ends";
    std::pair<int, std::string> minted;
    ASSERT_TRUE(core::testing::Eventually([&] {
      minted = mint();
      return minted.first == 200;
    })) << "its place is free";
    auto j = core::json::Parse(minted.second);
    ASSERT_TRUE(j && j->is_object() && (*j)["ticket"].is_string()) << minted.second;
    tkt = (*j)["ticket"].get<std::string>();
  }
}

TEST(TermGitColors, NumbersAfterTheOperatorsEntries) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    int64_t n;
  } cases[] = {
      {"no count", {"PATH=/bin"}, 0},
      {"count of 2", {"GIT_CONFIG_COUNT=2"}, 2},
      {"the last count wins", {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_COUNT=5"}, 5},
      {"zero", {"GIT_CONFIG_COUNT=0"}, 0},
      {"negative", {"GIT_CONFIG_COUNT=-1"}, 0},
      {"a word", {"GIT_CONFIG_COUNT=two"}, 0},
      {"a name that only starts alike", {"GIT_CONFIG_COUNTX=3"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want = {
        "GIT_CONFIG_KEY_" + std::to_string(c.n) + "=color.status.changed",
        "GIT_CONFIG_VALUE_" + std::to_string(c.n) + "=yellow",
        "GIT_CONFIG_KEY_" + std::to_string(c.n + 1) + "=color.status.untracked",
        "GIT_CONFIG_VALUE_" + std::to_string(c.n + 1) + "=cyan",
        "GIT_CONFIG_COUNT=" + std::to_string(c.n + 2),
    };
    EXPECT_EQ(TermGitColors(c.env), want);
  }
}

TEST(TermEnv, EachNameOnceWithTheTerminalsValue) {
  auto env = termEnv({"TERM=dumb", "HOME=/h", "GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=a", "TERM=vt100"});
  auto count = [&](std::string_view prefix) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_EQ(count("TERM="), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "TERM=xterm-256color"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "COLORTERM=truecolor"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "TORVEX_IDE=1"), env.end());
  EXPECT_EQ(count("GIT_CONFIG_COUNT="), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "GIT_CONFIG_COUNT=4"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "GIT_CONFIG_KEY_2=color.status.changed"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "GIT_CONFIG_KEY_0=a"), env.end()) << "the operator's own stay";
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=/h"), env.end());
}

TEST(TermSize, PositiveDecimalsElseTheFallback) {
  struct Case {
    const char* in;
    uint16_t want;
  } cases[] = {{"80", 80}, {"", 120},    {"abc", 120}, {"-3", 120},
               {"0", 120}, {"12x", 120}, {"+40", 40},  {"70000", 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(termSize(c.in, 120), c.want);
  }
}

TEST(TermFrame, ParsesFramesAndRefusesTheRest) {
  auto in = parseTermFrame(R"({"t":"i","d":"ls\r"})");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->t, "i");
  EXPECT_EQ(in->d, "ls\r");
  auto rs = parseTermFrame(R"({"t":"r","c":100,"r":40})");
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->c, 100);
  EXPECT_EQ(rs->r, 40);
  for (const char* bad : {"not json", "[1]", R"({"t":"r","c":"wide"})", R"({"t":1})", "{} {}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseTermFrame(bad));
  }
}

TEST(ChooseShell, AccountShellThenShellThenSh) {
  EXPECT_EQ(chooseShell("/bin/bash", true, "/bin/zsh"), "/bin/bash");
  EXPECT_EQ(chooseShell("/usr/sbin/nologin-missing", false, " /bin/zsh \n"), "/bin/zsh");
  EXPECT_EQ(chooseShell("", false, "   "), "/bin/sh");
}

TEST(Frames, OutputAndExitAreOneMemberObjects) {
  EXPECT_EQ(outputFrame("a<b\r\n"), R"({"o":"a\u003cb\r\n"})");
  EXPECT_EQ(exitFrame(3), R"({"x":3})");
}

}  // namespace
}  // namespace studio::internal
