#include "cmd/torvex-ide/flags.h"

#include <gtest/gtest.h>

#include "pkg/core/testing/env_var.h"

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
      // Flags after an argument that is none are taken too, never dropped.
      {{"/repo", "-port", "1", "-no-open"}, FlagSet::Outcome::kOk, ".", 1, true, {"/repo"}, ""},
      {{"a", "-port=3", "b"}, FlagSet::Outcome::kOk, ".", 3, false, {"a", "b"}, ""},
      {{"-port=2", "--", "-x"}, FlagSet::Outcome::kOk, ".", 2, false, {"-x"}, ""},
      {{"/repo", "--", "-port=4"}, FlagSet::Outcome::kOk, ".", 0, false, {"/repo", "-port=4"}, ""},
      {{"-", "a"}, FlagSet::Outcome::kOk, ".", 0, false, {"-", "a"}, ""},
      {{"-bogus"}, FlagSet::Outcome::kError, ".", 0, false, {}, "flag provided but not defined: -bogus\n"},
      {{"-port"}, FlagSet::Outcome::kError, ".", 0, false, {}, "flag needs an argument: -port\n"},
      {{"-port", "abc"},
       FlagSet::Outcome::kError,
       ".",
       0,
       false,
       {},
       "invalid value \"abc\" for flag -port: parse error\n"},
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

// The program's flags fill Options: environment defaults read at parse
// time, a flag given always winning, the one-shot switches and the rest.
TEST(CommandLine, FillsOptions) {
  core::testing::EnvVar project("TORVEX_GEMINI_PROJECT", "");
  core::testing::EnvVar cloud("GOOGLE_CLOUD_PROJECT", "cloud-p");
  core::testing::EnvVar email("TORVEX_GIT_EMAIL", "env@example.invalid");
  {
    Options o;
    std::string diag;
    ASSERT_EQ(ParseCommandLine("torvex-ide", {}, o, diag), FlagSet::Outcome::kOk) << diag;
    EXPECT_EQ(o.workspace, ".");
    EXPECT_EQ(o.driver, "llm");
    EXPECT_EQ(o.geminiProject, "cloud-p") << "an empty TORVEX_GEMINI_PROJECT falls to GOOGLE_CLOUD_PROJECT";
    EXPECT_EQ(o.geminiLocation, "global");
    EXPECT_EQ(o.cliPath, "claude");
    EXPECT_EQ(o.gitEmail, "env@example.invalid");
    EXPECT_EQ(o.jiraURL, "https://mcp.atlassian.com/v2/mcp");
    EXPECT_FALSE(o.noOpen || o.printVersion || o.installDesktop);
  }
  Options o;
  std::string diag;
  ASSERT_EQ(ParseCommandLine("torvex-ide",
                             {"-driver", "gemini", "--gemini-project=flag-p", "-port", "8080", "-no-open", "-version",
                              "-git-email=", "/repo"},
                             o, diag),
            FlagSet::Outcome::kOk)
      << diag;
  EXPECT_EQ(o.driver, "gemini");
  EXPECT_EQ(o.geminiProject, "flag-p");
  EXPECT_EQ(o.port, 8080);
  EXPECT_TRUE(o.noOpen);
  EXPECT_TRUE(o.printVersion);
  EXPECT_EQ(o.gitEmail, "") << "an empty value given wins over the environment";
  EXPECT_EQ(o.positional, (std::vector<std::string>{"/repo"}));

  Options bad;
  EXPECT_EQ(ParseCommandLine("torvex-ide", {"-port", "many"}, bad, diag), FlagSet::Outcome::kError);
  EXPECT_EQ(diag.rfind("invalid value \"many\" for flag -port: parse error\nUsage of torvex-ide:\n", 0), 0u) << diag;
}

// What the command line cannot mean is refused with its reason, never
// dropped or taken for something else.
TEST(CommandLine, RefusesWhatItCannotMean) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "" for a command line that is taken
  } cases[] = {
      {{"/repo", "-no-open", "-driver", "echo"}, ""},
      {{"-workspace", "/a", "/b"}, "the workspace is given twice: -workspace \"/a\" and \"/b\"\n"},
      {{"/a", "/b"}, "more than one workspace given: \"/a\", \"/b\"\n"},
      {{"-driver", "gemni"}, "unknown -driver \"gemni\" (want one of gemini, llm, acp, claude, echo)\n"},
      {{"-driver", ""}, "unknown -driver \"\" (want one of gemini, llm, acp, claude, echo)\n"},
      {{"-driver", "llm"}, ""},
      {{"-gemini-simulate", "code"}, "-gemini-simulate \"code\" needs -driver gemini\n"},
      {{"-driver", "gemini", "-gemini-simulate", "code"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Options o;
    std::string diag;
    auto outcome = ParseCommandLine("torvex-ide", c.args, o, diag);
    if (c.want.empty()) {
      EXPECT_EQ(outcome, FlagSet::Outcome::kOk) << diag;
      continue;
    }
    EXPECT_EQ(outcome, FlagSet::Outcome::kError);
    EXPECT_EQ(diag.rfind(c.want + "Usage of torvex-ide:\n", 0), 0u) << diag;
  }
}

}  // namespace
}  // namespace ide
