/*
 * Checks GitNamesProgram and its two parsers against repositories that the installed git builds in
 * a temporary folder. The fixture isolates git's configuration, writes files and runs git; the
 * guard tests shape a repository with it and compare the verdict with the expected one. The parser
 * tests use git's own listing as the reference, so what git accepts or refuses is asked at run
 * time and not written down here. A failing setup step ends at most the helper it is in, so
 * several tests look at the failure state before they go on.
 */
#include "pkg/approvals/git_guard.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/approvals/risk_policy.h"
#include "pkg/core/context.h"
#include "pkg/core/testing/env_var.h"
#include "pkg/core/testing/temp_dir.h"
#include "pkg/platform/process.h"

namespace approvals {
namespace {

namespace fs = std::filesystem;

using core::testing::EnvVar;

// ok is true only when the process could be run and exited with success, so a git that did not
// start and one that refused look alike here. out keeps what was printed in either case.
struct GitRun {
  bool ok = false;
  std::string out;
};

// A temporary folder with repositories made by the real git. The system
// config is off and the global one is a file of the test's own, so the
// operator's settings cannot change a verdict.
class GitGuardTest : public ::testing::Test {
 protected:
  // base_ comes first because the other paths are built on it, and the global config exists,
  // empty, before its variable points git at it. A test adds global settings by rewriting global_,
  // with no further change to the environment.
  void SetUp() override {
    base_ = tmp_.path();
    global_ = base_ + "/global.gitconfig";
    put(global_, "");
    noSystem_.emplace("GIT_CONFIG_NOSYSTEM", "1");
    globalVar_.emplace("GIT_CONFIG_GLOBAL", global_.c_str());
    marker_ = base_ + "/program-ran";
    // The decoy creates marker_ and then copies its input to its output, so it could serve as a
    // filter without breaking the git command that started it. The file appears only if something
    // ran the decoy, which is what the checks on marker_ rely on.
    put(base_ + "/program.sh", "#!/bin/sh\n: > '" + marker_ + "'\ncat\n");
    // Without the execute bit the decoy could not run at all, and a missing marker_ would prove
    // nothing.
    fs::permissions(base_ + "/program.sh", fs::perms::owner_all);
  }

  // Replaces the whole content and creates the folders above the file. Binary mode keeps the bytes
  // as given, and the unnamed stream closes at the end of its statement, so the next git command
  // reads the full text.
  static void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  GitRun git(const std::string& dir, std::vector<std::string> args) {
    platform::ProcessOptions opts;
    // The identity lets commits succeed although the global config is empty, and the protocol
    // setting lets submodule add clone from a local path, which git may otherwise refuse. All
    // three travel on the command line, so they do not end up in a repository's config.
    opts.argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.com", "-c", "protocol.file.allow=always"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.dir = dir;
    GitRun r;
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
    auto st = platform::Run(ctx, opts, [&](std::string_view b) { r.out.append(b); }, nullptr);
    cancel();
    r.ok = st && st->Success();
    return r;
  }
  // A fatal failure returns from this helper only, so a caller that must not go on has to check
  // HasFatalFailure. The command text is put together first because args is moved away inside the
  // assertion.
  void mustGit(const std::string& dir, std::vector<std::string> args) {
    std::string what;
    for (const auto& a : args) what += " " + a;
    ASSERT_TRUE(git(dir, std::move(args)).ok) << "git" << what;
  }

  // mustRepo makes a repository with one committed file and answers its top.
  std::string mustRepo(const std::string& name, const std::vector<std::string>& initFlags = {}) {
    // The fatal gtest macros need a void function, so the steps here use EXPECT and the path is
    // returned even after a failure; HasFailure tells the caller.
    const std::string top = base_ + "/" + name;
    fs::create_directories(top);
    std::vector<std::string> init = {"init", "-q"};
    init.insert(init.end(), initFlags.begin(), initFlags.end());
    init.push_back(".");
    EXPECT_TRUE(git(top, init).ok);
    // The file sits in a subfolder so that the index names a folder besides the top: that is what
    // makes src/.gitattributes count, and it gives tests a place below the top to start from.
    put(top + "/src/a.txt", "a\n");
    EXPECT_TRUE(git(top, {"add", "."}).ok);
    EXPECT_TRUE(git(top, {"commit", "-qm", "first"}).ok);
    return top;
  }

  // Members are destroyed in reverse order, so the environment overrides end before the strings
  // they were given and before the temporary folder.
  core::testing::TempDir tmp_{"git-guard"};
  std::string base_, global_, marker_;
  std::optional<EnvVar> noSystem_, globalVar_;
};

// Sets one key at a time and expects the verdict of its row. The rows that run nothing stay close
// to those that do: an alias without "!" is a git command, commit.cleanup only begins like a
// filter's clean, and the remote URL has the word process in its value, not in its key.
TEST_F(GitGuardTest, LocalSettingsThatNamePrograms) {
  const std::string top = mustRepo("ws");
  ASSERT_FALSE(HasFailure());
  const std::string program = base_ + "/program.sh";
  struct Case {
    std::string key;
    std::string value;
    bool names;
  } cases[] = {
      {"core.fsmonitor", program, true},
      {"core.fsmonitor", "true", true},
      {"core.pager", program, true},
      {"pager.log", program, true},
      {"core.editor", program, true},
      {"sequence.editor", program, true},
      {"core.sshCommand", program, true},
      {"core.askPass", program, true},
      {"core.hooksPath", base_, true},
      {"core.alternateRefsCommand", program, true},
      {"core.worktree", base_, true},
      {"diff.external", program, true},
      {"diff.tc.textconv", program, true},
      {"diff.tc.command", program, true},
      {"filter.f.clean", program, true},
      {"filter.f.smudge", program, true},
      {"filter.f.process", program, true},
      {"merge.m.driver", program, true},
      {"gpg.program", program, true},
      {"gpg.ssh.defaultKeyCommand", program, true},
      {"credential.helper", program, true},
      {"alias.st", "!" + program, true},
      {"uploadpack.packObjectsHook", program, true},
      {"remote.origin.uploadpack", program, true},
      {"web.browser", program, true},
      // Settings that run nothing.
      {"core.fsmonitor", "false", false},
      {"pager.log", "false", false},
      {"alias.st", "status", false},
      {"user.name", "Someone", false},
      {"commit.cleanup", "strip", false},
      {"remote.origin.url", "https://example.com/process.git", false},
      {"diff.tc.binary", "true", false},
  };
  // This call also stores a verdict, so the changes made in the loop have to be noticed through
  // the cache.
  EXPECT_FALSE(GitNamesProgram(top)) << "a fresh repository";
  // Each round removes its key again, so a row is judged alone. For a row that names a program, a
  // verdict kept from the earlier config would fail one of the checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    mustGit(top, {"config", c.key, c.value});
    EXPECT_EQ(GitNamesProgram(top), c.names);
    // The command policy has to follow the guard: git status is routine exactly when the row names
    // no program.
    EXPECT_EQ(RoutineCommandIn("git status", top), !c.names);
    EXPECT_EQ(GitNamesProgram(top + "/src"), c.names) << "found from a subfolder";
    mustGit(top, {"config", "--unset-all", c.key});
    EXPECT_FALSE(GitNamesProgram(top)) << "after the setting was removed";
  }
  EXPECT_FALSE(fs::exists(marker_));
}

// The rows vary where a setting lives rather than which key it is, and each builds its workspace
// when its turn comes, so a failed step is reported under the row's name. The false rows show that
// an include or a submodule is no reason in itself.
TEST_F(GitGuardTest, WhereSettingsCanHide) {
  const std::string program = base_ + "/program.sh";
  const std::string hostile = "[core]\n\tfsmonitor = " + program + "\n";
  struct Case {
    std::string name;
    std::function<std::string()> make;  // answers the workspace root
    bool names;
  } cases[] = {
      {"no repository",
       [&] {
         // The search walks up from the folder, so this row also needs the folders above to hold
         // no repository: the temporary folder must not lie inside a checkout.
         fs::create_directories(base_ + "/plain");
         return base_ + "/plain";
       },
       false},
      {"a relative include",
       [&] {
         // An include path is relative to the file that names it, so more.cfg is .git/more.cfg and
         // not a file in the top folder.
         const std::string top = mustRepo("inc");
         put(top + "/.git/more.cfg", hostile);
         mustGit(top, {"config", "include.path", "more.cfg"});
         return top;
       },
       true},
      {"an include of an include",
       [&] {
         // The path two resolves against cfg/, where one lies, and not against the .git folder the
         // chain started from.
         const std::string top = mustRepo("inc2");
         put(base_ + "/cfg/one", "[include]\n\tpath = two\n");
         put(base_ + "/cfg/two", hostile);
         mustGit(top, {"config", "include.path", base_ + "/cfg/one"});
         return top;
       },
       true},
      {"an include whose condition does not hold",
       [&] {
         // The repository is not on a branch called nope, so git itself would skip this include,
         // and a check that weighed conditions would answer false.
         const std::string top = mustRepo("incif");
         put(base_ + "/cond.cfg", hostile);
         mustGit(top, {"config", "includeIf.onbranch:nope.path", base_ + "/cond.cfg"});
         return top;
       },
       true},
      {"a harmless include",
       [&] {
         const std::string top = mustRepo("incok");
         put(base_ + "/ok.cfg", "[user]\n\tname = X\n");
         mustGit(top, {"config", "include.path", base_ + "/ok.cfg"});
         return top;
       },
       false},
      {"a missing include",
       [&] {
         const std::string top = mustRepo("incmissing");
         mustGit(top, {"config", "include.path", "nowhere.cfg"});
         return top;
       },
       false},
      {"an include through the home",
       [&] {
         // The verdict comes from the "~" itself: x.cfg is not created here, just as nowhere.cfg
         // was not in the row above, which is false.
         const std::string top = mustRepo("inchome");
         mustGit(top, {"config", "include.path", "~/x.cfg"});
         return top;
       },
       true},
      {"worktree config",
       [&] {
         // git reads config.worktree only when the extension is on, so the row needs both steps.
         const std::string top = mustRepo("wtcfg");
         mustGit(top, {"config", "extensions.worktreeConfig", "true"});
         put(top + "/.git/config.worktree", hostile);
         return top;
       },
       true},
      {"a linked worktree of a hostile repository",
       [&] {
         // The linked folder has just a .git file; its settings come from the config it shares
         // with the main repository. The hostile text is appended after worktree add, so that
         // command does not run with it set.
         const std::string top = mustRepo("main");
         mustGit(top, {"worktree", "add", "-q", base_ + "/linked"});
         std::ofstream(top + "/.git/config", std::ios::app) << hostile;
         return base_ + "/linked";
       },
       true},
      {"a populated submodule",
       [&] {
         const std::string sub = mustRepo("subsrc");
         const std::string top = mustRepo("super");
         mustGit(top, {"submodule", "add", "-q", sub, "lib"});
         // The setting goes into the submodule's own config and the superproject's config does not
         // show it. The guard has to get there through the gitlink that submodule add put in the
         // index.
         mustGit(top + "/lib", {"config", "core.fsmonitor", program});
         return top;
       },
       true},
      {"a clean submodule",
       [&] {
         const std::string sub = mustRepo("subsrc2");
         const std::string top = mustRepo("super2");
         mustGit(top, {"submodule", "add", "-q", sub, "lib"});
         return top;
       },
       false},
      {"a bare repository as the root",
       [&] {
         const std::string src = mustRepo("baresrc");
         // A bare clone has no .git folder: the folder itself holds the config and has to be
         // recognised as the repository.
         mustGit(base_, {"clone", "-q", "--bare", src, base_ + "/bare"});
         mustGit(base_ + "/bare", {"config", "core.pager", program});
         return base_ + "/bare";
       },
       true},
      {"a config git would refuse",
       [&] {
         const std::string top = mustRepo("broken");
         // Appended by hand and as the last step, because git refuses a config with an unclosed
         // section header.
         std::ofstream(top + "/.git/config", std::ios::app) << "[core\n";
         return top;
       },
       true},
      {"a gitdir file that points elsewhere",
       [&] {
         const std::string src = mustRepo("real");
         mustGit(src, {"config", "diff.external", program});
         fs::create_directories(base_ + "/pointer");
         // The path is relative to the folder that holds this file, so it leads from pointer/ to
         // real/.git, where diff.external is set.
         put(base_ + "/pointer/.git", "gitdir: ../real/.git\n");
         return base_ + "/pointer";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = c.make();
    // A failed git step leaves only mustGit, and make still returns a path. Without this check the
    // verdict would be taken on a half-built workspace.
    if (HasFatalFailure()) return;
    EXPECT_EQ(GitNamesProgram(root), c.names);
  }
  EXPECT_FALSE(fs::exists(marker_));
}

// A driver that the operator's own config gives a program runs when a
// repository's attributes select it.
TEST_F(GitGuardTest, AttributesThatSelectAConfiguredDriver) {
  // A program in the operator's config is no reason by itself: the row without attributes is false
  // although both drivers are configured for every repository in this test.
  put(global_, "[filter \"outer\"]\n\tclean = " + base_ + "/program.sh\n[diff \"seen\"]\n\ttextconv = " + base_ +
                   "/program.sh\n");
  // In the macro row hide stands for filter=outer, so the *.txt line selects the driver without
  // naming it. In the row after it, other has no settings at all and cpp is a driver built into
  // git that runs no program.
  struct Case {
    std::string name;
    std::string file;  // relative to the top; "" for none
    std::string text;
    bool names;
  } cases[] = {
      {"no attributes", "", "", false},
      {"top attributes select the filter", ".gitattributes", "*.txt filter=outer\n", true},
      {"a subfolder's attributes select the diff driver", "src/.gitattributes", "a.txt diff=seen\n", true},
      {"info attributes", ".git/info/attributes", "* filter=outer\n", true},
      {"a macro", ".gitattributes", "[attr]hide filter=outer\n*.txt hide\n", true},
      {"a driver with no program", ".gitattributes", "*.txt filter=other diff=cpp\n", false},
      {"the filter unset", ".gitattributes", "*.txt -filter\n", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = mustRepo("attr" + std::to_string(n++));
    if (HasFatalFailure()) return;
    // Written after mustRepo has added and committed, so those git commands do not apply the
    // filter. The attributes file stays uncommitted and has to count all the same.
    if (!c.file.empty()) put(top + "/" + c.file, c.text);
    EXPECT_EQ(GitNamesProgram(top), c.names);
  }
  const std::string top = mustRepo("attrlate");
  // The false verdict is cached while .gitattributes does not exist, so its absence has to be part
  // of what the cache compares.
  EXPECT_FALSE(GitNamesProgram(top));
  put(top + "/.gitattributes", "*.txt filter=outer\n");
  EXPECT_TRUE(GitNamesProgram(top)) << "a cached verdict outlived a new attributes file";
}

// go build can ask git for the revision it stamps into a binary, so it depends on the repository's
// settings as git commands do. The first expectation shows that the command is routine until the
// setting is added.
TEST_F(GitGuardTest, GoBuildAsksInAHostileRepository) {
  const std::string top = mustRepo("gows");
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(RoutineCommandIn("go build ./...", top));
  mustGit(top, {"config", "core.fsmonitor", base_ + "/program.sh"});
  EXPECT_FALSE(RoutineCommandIn("go build ./...", top));
  EXPECT_FALSE(RoutineCommandIn("git log --oneline", top));
  EXPECT_TRUE(RoutineCommandIn("ls src", top)) << "only commands that run git look at its settings";
}

// parseGitConfig must read every text as git does: the keys and values
// git lists, or a refusal where git refuses.
TEST_F(GitGuardTest, ConfigIsReadAsGitReadsIt) {
  // Two differences worth knowing: [Diff "Tc"] keeps the capital in its key while [diff.Tc] is
  // lowercased, and a backslash at the end of a line joins the next line to the value, so the
  // fsmonitor there is text inside core.editor and not a setting.
  const char* const texts[] = {
      "[core]\n\teditor = vi\n",
      "[core]editor=vi\n",
      "[CORE]\n\tEditor = vi\n",
      "[Diff \"Tc\"]\n\tTextConv = x\n",
      "[diff.Tc]\n\ttextconv = x\n",
      "[core]\n\tbare\n",
      "[core]\n\teditor = \"a \\\"b\\\" ; c\" ; d\n",
      "[core]\n\teditor = a\\\n\tfsmonitor = x\n",
      "[core]\n\teditor = \"a\\\nb\"\n",
      "[core]\r\n\teditor = vi\r\n",
      "\xEF\xBB\xBF[core]\n\teditor = vi\n",
      "# c\n; c\n[core] ; c\n\teditor = vi # c\n",
      "[core]\n\teditor = a \t b  \n",
      "[core]\n\teditor = \"a\n",
      "[core]\n\teditor = a\\q\n",
      "[core]\n\t1editor = vi\n",
      "[core]\n\teditor vi\n",
      "[]\n\teditor = vi\n",
      "[sec \"a\\\"b\"]\n\tk = v\n",
      "[sec \"a\"x]\n\tk = v\n",
      "[a-b.c]\n\tk-1 = v\n",
      "[core]\n\teditor = vi\n[core]\n\teditor = emacs\n",
      "[core]\n\teditor",
      "[core]\n\teditor=\n",
      "[core]\n\teditor = \\t\\n\\b\n",
      "[core]\n\tfsmonitor\t=\tx\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    const std::string file = base_ + "/parse.cfg";
    put(file, text);
    // With --file git lists this file alone, so neither the global config nor the -c settings get
    // in. --null ends each item with a NUL, which keeps values that contain newlines whole.
    GitRun listed = git(base_, {"config", "--file", file, "--null", "--list"});
    // Stays empty when git exits with an error, which then has to match a nullopt from the parser.
    std::optional<std::vector<internal::GitConfigEntry>> want;
    if (listed.ok) {
      want.emplace();
      std::string_view rest = listed.out;
      while (!rest.empty()) {
        const size_t nul = rest.find('\0');
        ASSERT_NE(nul, std::string_view::npos);
        const std::string_view item = rest.substr(0, nul);
        rest.remove_prefix(nul + 1);
        // A key holds no newline, so the first one separates key from value and later ones belong
        // to the value. "core.bare" without a newline is a bare key; "core.editor" with a newline
        // and nothing after it is an empty value, which must not be taken for a bare key.
        const size_t nl = item.find('\n');
        if (nl == std::string_view::npos) {
          want->push_back({std::string(item), std::nullopt});
        } else {
          want->push_back({std::string(item.substr(0, nl)), std::string(item.substr(nl + 1))});
        }
      }
    }
    auto got = internal::parseGitConfig(text);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) continue;
    // Order and repeats count: the text with two [core] sections has to give core.editor twice,
    // first vi and then emacs.
    ASSERT_EQ(got->size(), want->size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].key, (*want)[i].key);
      EXPECT_EQ((*got)[i].value, (*want)[i].value);
    }
  }
}

// parseGitIndex must list what git ls-files lists, in every index form git
// writes here, and refuse a split index.
TEST_F(GitGuardTest, IndexIsReadAsGitReadsIt) {
  struct Case {
    std::string name;
    std::vector<std::string> initFlags;
    std::vector<std::vector<std::string>> steps;
    bool readable;
  } cases[] = {
      {"version 2", {}, {}, true},
      {"version 3 (an intent-to-add entry)", {}, {{"add", "-N", "src/later.txt"}}, true},
      {"version 4", {}, {{"update-index", "--index-version", "4"}}, true},
      {"SHA-256", {"--object-format=sha256"}, {}, true},
      {"split", {}, {{"update-index", "--split-index"}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = mustRepo("index" + std::to_string(n++), c.initFlags);
    if (HasFatalFailure()) return;
    // b.txt shares the start src/ with a.txt, and version 4 stores such paths in shortened form.
    // later.txt is written in each round but enters the index only in the version 3 row, where add
    // -N needs a flag that version 2 entries cannot hold.
    put(top + "/src/deeper/b.txt", "b\n");
    put(top + "/src/later.txt", "l\n");
    mustGit(top, {"add", "src/deeper/b.txt"});
    for (const auto& step : c.steps) mustGit(top, step);
    std::ifstream in(top + "/.git/index", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto got = internal::parseGitIndex(ss.str());
    ASSERT_EQ(got.has_value(), c.readable);
    if (!got) {
      EXPECT_TRUE(GitNamesProgram(top)) << "an index we cannot read must ask";
      continue;
    }
    std::string listed;
    // Six octal digits match git's own form: mode 33188 is printed as 100644.
    for (const auto& e : *got) listed += fmt::format("{:06o} {}\n", e.mode, e.path);
    std::string want;
    const std::string stage = git(top, {"ls-files", "--stage"}).out;
    std::istringstream lines(stage);
    for (std::string line; std::getline(lines, line);) {
      const size_t tab = line.find('\t');
      // A line holds mode, hash, stage, a tab and the path. The mode is its first six characters
      // and the path is what follows the tab, so hash and stage drop out and "100644 src/a.txt" is
      // left.
      want += line.substr(0, 6) + " " + line.substr(tab + 1) + "\n";
    }
    EXPECT_EQ(listed, want);
    EXPECT_FALSE(GitNamesProgram(top));
  }
}

}  // namespace
}  // namespace approvals
