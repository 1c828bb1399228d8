#include "cmd/torvex-ide/flags.h"

#include <gtest/gtest.h>

namespace ide {
namespace {

struct Parsed {
  FlagSet fs{"torvex-ide"};
  std::string* ws = fs.String("workspace", ".", "Workspace directory");
  int64_t* port = fs.Int("port", 0, "HTTP port");
  bool* noOpen = fs.Bool("no-open", false, "Do not open");
  std::string diag;
};

TEST(Flags, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string ws;
    int64_t port;
    bool noOpen;
    std::vector<std::string> rest;
    std::string diagStart;
  } cases[] = {
      {{}, FlagSet::Outcome::kOk, ".", 0, false, {}, ""},
      {{"-workspace", "/w", "--port=8080", "-no-open"}, FlagSet::Outcome::kOk, "/w", 8080, true, {}, ""},
      {{"-no-open=false", "-port", "0x10"}, FlagSet::Outcome::kOk, ".", 16, false, {}, ""},
      {{"-no-open", "false"}, FlagSet::Outcome::kOk, ".", 0, true, {"false"}, ""},
      {{"/repo", "-port", "1"}, FlagSet::Outcome::kOk, ".", 0, false, {"/repo", "-port", "1"}, ""},
      {{"-port=2", "--", "-x"}, FlagSet::Outcome::kOk, ".", 2, false, {"-x"}, ""},
      {{"-", "a"}, FlagSet::Outcome::kOk, ".", 0, false, {"-", "a"}, ""},
      {{"-bogus"}, FlagSet::Outcome::kError, ".", 0, false, {}, "flag provided but not defined: -bogus\n"},
      {{"-port"}, FlagSet::Outcome::kError, ".", 0, false, {}, "flag needs an argument: -port\n"},
      {{"-port", "abc"}, FlagSet::Outcome::kError, ".", 0, false, {}, "invalid value \"abc\" for flag -port: parse error\n"},
      {{"-no-open=maybe"}, FlagSet::Outcome::kError, ".", 0, false, {}, "invalid boolean value \"maybe\" for -no-open"},
      {{"---port=1"}, FlagSet::Outcome::kError, ".", 0, false, {}, "bad flag syntax: ---port=1\n"},
      {{"-h"}, FlagSet::Outcome::kHelp, ".", 0, false, {}, "Usage of torvex-ide:\n"},
      {{"--help"}, FlagSet::Outcome::kHelp, ".", 0, false, {}, "Usage of torvex-ide:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p;
    auto outcome = p.fs.Parse(c.args, p.diag);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(p.diag.rfind(c.diagStart, 0), 0u) << p.diag;
    if (c.outcome != FlagSet::Outcome::kOk) continue;
    EXPECT_EQ(*p.ws, c.ws);
    EXPECT_EQ(*p.port, c.port);
    EXPECT_EQ(*p.noOpen, c.noOpen);
    EXPECT_EQ(p.fs.Args(), c.rest);
  }
}

TEST(Flags, UsageListsEveryFlagWithDefaults) {
  Parsed p;
  EXPECT_EQ(p.fs.Usage(),
            "Usage of torvex-ide:\n"
            "  -no-open\n    \tDo not open\n"
            "  -port int\n    \tHTTP port\n"
            "  -workspace string\n    \tWorkspace directory (default \".\")\n");
}

}  // namespace
}  // namespace ide
