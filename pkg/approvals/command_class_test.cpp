/*
 * Checks the command classifiers and the path containment test against tables of literal inputs
 * and expected verdicts. The classifier tests pass nothing but text, while the pathInside test
 * first builds a real folder tree with symbolic links and takes its roots from there. Every table
 * loop names its row in a SCOPED_TRACE and uses EXPECT rather than ASSERT, so one run reports all
 * failing rows with their input. Expected refusals are rebuilt in full by one helper, so the
 * wording of the message is tested along with the verdict.
 */
#include "pkg/approvals/command_class.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/core/testing/temp_dir.h"

namespace approvals {
namespace {

namespace fs = std::filesystem;

// Rebuilds the whole message from its two variable parts: refusal("rg", "-z") starts with
// "refused: `rg -z` makes rg run another program." A change to the wording in ExecFlag has to be
// repeated here, or every row that expects a refusal fails.
std::string refusal(std::string_view program, std::string_view flag) {
  return "refused: `" + std::string(program) + " " + std::string(flag) + "` makes " + std::string(program) +
         " run another program. Run that program directly instead, so it is reviewed on its own.";
}

TEST(ExecFlagTest, Refusals) {
  struct Case {
    std::string command;
    std::string program;  // "" when nothing is refused
    // The flag as the message shows it, which is not always as typed. A value after "=" is dropped
    // ("--pre=cat" gives "--pre"), a short cluster stays whole ("-avze"), and a key in the next
    // word is joined with one space ("-c core.pager"). Letter case is kept, as in "-c
    // Diff.External".
    std::string flag;
  } cases[] = {
      {"git -c core.pager=less log", "git", "-c core.pager"},
      {"git -c user.name=x log", "", ""},
      {"/usr/bin/git --config-env=core.pager=PAGER log", "git", "--config-env"},
      {"find . -name x -exec rm {}", "find", "-exec"},
      {"find . -name x -print", "", ""},
      {"rg -z foo", "rg", "-z"},
      {"rg -iz foo", "rg", "-iz"},
      {"rg --pre=cat foo", "rg", "--pre"},
      {"tar -Igzip -cf a.tar dir", "tar", "-Igzip"},
      {"tar -czf a.tar dir", "", ""},
      {"rsync -avze ssh src dst", "rsync", "-avze"},
      {"ssh -o ProxyCommand=nc host", "ssh", "-o ProxyCommand"},
      {"ssh -oProxyCommand=nc host", "ssh", "-oProxyCommand"},
      {"go build -ldflags=-extld=clang", "go", "-ldflags"},
      {"go test -toolexec=x ./...", "go", "-toolexec"},
      {"echo rg -z", "rg", "-z"},
      {"rg x; echo -z", "", ""},
      {"g\\it -c core.pager=less log", "git", "-c core.pager"},
      {"git -c 'core.pager=less' log", "git", "-c core.pager"},
      // Every row of the table.
      {"rg --pre-glob=*.gz --pre x", "rg", "--pre-glob"},
      {"rg --search-zip x", "rg", "--search-zip"},
      {"rg -Z x", "", ""},
      {"go vet -vettool=/tmp/x ./...", "go", "-vettool"},
      {"go run --exec=x .", "go", "--exec"},
      {"go build -gcflags=all=-N -l", "", ""},
      {"go build -asmflags=-extld=x", "go", "-asmflags"},
      {"go build -ldflags -extld=x", "", ""},  // a value given as the next word is not joined
      {"find . -execdir x ;", "find", "-execdir"},
      {"find . -ok rm", "find", "-ok"},
      {"git log > out; find . -okdir x", "find", "-okdir"},
      {"git fetch --upload-pack=x origin", "git", "--upload-pack"},
      {"git push --receive-pack x", "git", "--receive-pack"},
      {"git diff --ext-diff", "git", "--ext-diff"},
      {"git clone ext::sh -c x", "git", "ext::sh"},
      {"tar --to-command=sh -xf a.tar", "tar", "--to-command"},
      {"tar --checkpoint-action=exec=sh -cf a dir", "tar", "--checkpoint-action"},
      {"tar -F x -cf a dir", "tar", "-F"},
      {"rsync -e ssh a b", "rsync", "-e"},
      {"rsync --rsync-path=x a b", "rsync", "--rsync-path"},
      {"sort --compress-program=gzip big", "sort", "--compress-program"},
      {"zip -TT x a.zip f", "zip", "-TT"},
      {"zip --unzip-command=x a.zip f", "zip", "--unzip-command"},
      {"scp -o LocalCommand=x a b", "scp", "-o LocalCommand"},
      {"ssh -o PermitLocalCommand=yes h", "ssh", "-o PermitLocalCommand"},
      {"ssh host cat KnownHostsCommand", "ssh", "KnownHostsCommand"},
      // A listed program is found anywhere in its segment, after sudo or
      // xargs too, and segments are cut at ( ) ` < > as well.
      {"sudo find / -exec x", "find", "-exec"},
      {"ls | xargs git --exec=x", "git", "--exec"},
      {"(cd x && rg -z a)", "rg", "-z"},
      {"echo `rg -z a`", "rg", "-z"},
      {"rg a <in >out -z", "", ""},
      {"git -c core.pager=less", "git", "-c core.pager"},
      {"git -c", "", ""},
      {"/usr/local/bin/rg/ -z", "rg", "-z"},
      {"", "", ""},
      {" \t\n", "", ""},
      // Keys that run a program and that the table lacks.
      {"git -c diff.external=x diff", "git", "-c diff.external"},
      {"git -c merge.ours.driver=x merge b", "git", "-c merge.ours.driver"},
      {"git -c remote.origin.uploadpack=x fetch", "git", "-c remote.origin.uploadpack"},
      {"git -c remote.origin.receivepack=x push", "git", "-c remote.origin.receivepack"},
      {"git -c include.path=/tmp/cfg log", "git", "-c include.path"},
      {"git -c includeIf.gitdir:/w/.path=/tmp/cfg log", "git", "-c includeIf.gitdir:/w/.path"},
      {"git -c Diff.External log", "git", "-c Diff.External"},
      {"git -c diff.externalx=1 log", "", ""},
      {"git -c merge.ours.name=x merge b", "", ""},
      {"git -c sequence.editor=x log", "git", "-c sequence.editor"},
      {"git -c pager.log=x log", "git", "-c pager.log"},
      {"git -c gpg.ssh.defaultKeyCommand=x log", "git", "-c gpg.ssh.defaultKeyCommand"},
      {"git -c sendemail.toCmd=x log", "git", "-c sendemail.toCmd"},
      {"git -c man.x.path=y log", "git", "-c man.x.path"},
      {"git -c core.worktree=/w log", "git", "-c core.worktree"},
      {"git -c commit.cleanup=strip log", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // An empty program selects "" as the expected result, and the flag of that row is then
    // ignored.
    EXPECT_EQ(ExecFlag(c.command), c.program.empty() ? "" : refusal(c.program, c.flag));
  }
}

TEST(ExecFlagTest, ShortHasAndGoFlagIs) {
  using internal::goFlagIs;
  using internal::shortHas;
  // One character outside the ASCII letters disqualifies the whole word, so "-z1" is no cluster
  // although it contains z. "-Z" shows that case counts.
  struct ShortCase {
    const char* word;
    char letter;
    bool want;
  } shorts[] = {
      {"-z", 'z', true}, {"-iz", 'z', true}, {"-i", 'z', false},  {"--z", 'z', false},
      {"-", 'z', false}, {"z", 'z', false},  {"-z1", 'z', false}, {"-Z", 'z', false},
  };
  for (const auto& c : shorts) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(shortHas(c.word, c.letter), c.want);
  }
  // Any number of leading dashes is dropped, so "---exec" matches, but at least one is required.
  // The rest must equal a name in full: "-execx" fails, and "-" leaves an empty name that equals
  // none.
  struct GoCase {
    const char* word;
    bool want;
  } gos[] = {
      {"-exec", true}, {"--exec", true},  {"-exec=x", true}, {"---exec", true},
      {"exec", false}, {"-execx", false}, {"", false},       {"-", false},
  };
  for (const auto& c : gos) {
    SCOPED_TRACE(c.word);
    // "exec" stands second in the list, so the true rows also prove that the search goes past the
    // first name.
    EXPECT_EQ(goFlagIs(c.word, {"vettool", "exec"}), c.want);
  }
}

// Only the first word selects the rule, so "/usr/bin/make" and "Make" do not match make. A bare
// "go" is false because go needs one of the listed subcommands, while a bare "node" is true.
// Quotes go before the comparison, which makes "'npm' test" count as npm.
TEST(RunsCodeTest, RunsProjectCode) {
  struct Case {
    const char* command;
    bool want;
  } cases[] = {
      {"go test ./...", true},
      {"go fmt ./...", false},
      {"node --check a.js", false},
      {"node a.js", true},
      {"node", true},
      {"/usr/bin/make", false},
      {"npx anything at all", true},
      {"go", false},
      {"  'npm' test  ", true},
      {"Make", false},
      {"cargo build", true},
      {"python3 -c x", true},
      {"go run .", true},
      {"go generate ./...", true},
      {"go install x", true},
      {"go vet", true},
      {"", false},
      {"   ", false},
      {"ls", false},
      {"deno run x.ts", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(RunsProjectCode(c.command), c.want);
  }
}

// In "FOO=1 timeout 30s ./run.sh" the assignment, the wrapper and its duration are skipped,
// leaving ./run.sh to decide. "=x ./y" has no variable name before "=", so "=x" is itself the
// command and the verdict is false. An interpreter needs an argument that is not just a version or
// help flag: "bash" and "bash --version" are false, "ruby script.rb" is true.
TEST(RunsCodeTest, RunsAgentCode) {
  struct Case {
    const char* command;
    bool want;
  } cases[] = {
      {"FOO=1 timeout 30s ./run.sh", true},
      {"sudo -u x make", false},
      {"cat a | python3 x.py", true},
      {"bash --version", false},
      {"bash --version && ./x.sh", true},
      {"ls /usr/bin", false},
      {"bin/tool", true},
      {"ruby -v", false},
      {"ruby script.rb", true},
      {"bash", false},
      {"bash --help; sh -v", false},
      {"env FOO=1 sh -c x", true},
      {"time 5 ../x", true},
      {"nice -n 5 x", false},
      {"=x ./y", false},
      {"echo hi; make", true},
      {"a || ../b", true},
      {"/opt/tool/run", true},
      {"/usr/local/bin/x", false},
      {"/bin/ls", false},
      {"/usr/bin/perl x.pl", true},
      {"exec 10 tsx a.ts", true},
      {"echo 'a;b'", false},
      {"echo x & ./bg", true},
      {"", false},
      {"  ;  ; ", false},
      {"FOO=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(RunsAgentCode(c.command), c.want);
  }
}

TEST(WordsTest, SplitWordsAtUnicodeWhiteSpace) {
  using internal::SplitWords;
  EXPECT_EQ(SplitWords("  a\tb\nc  "), (std::vector<std::string>{"a", "b", "c"}));
  // These three spaces take several bytes each in UTF-8, so a splitter that tests single bytes
  // would miss them.
  EXPECT_EQ(SplitWords("a\u00a0b\u2003c\u3000d"), (std::vector<std::string>{"a", "b", "c", "d"}));
  // The byte 0xff never occurs in valid UTF-8; it must stay in its word unchanged rather than be
  // replaced or end the word.
  EXPECT_EQ(SplitWords("a\xff b"), (std::vector<std::string>{"a\xff", "b"}));
  EXPECT_TRUE(SplitWords(" \u2028 ").empty());
}

// base/ws is the root, with real links:
//   ws/src/            a folder
//   ws/in -> src       inside to inside
//   ws/out -> ../outside
//   ws/self -> .
//   ws/dangling -> missing
//   base/wslink -> ws
class PathInsideTest : public ::testing::Test {
 protected:
  // GoogleTest runs this before each test body on a new fixture object, so tmp_ already exists
  // here.
  void SetUp() override {
    base_ = tmp_.path();
    root_ = base_ + "/ws";
    // This also creates ws itself, which must exist before links can be placed in it.
    fs::create_directories(root_ + "/src");
    fs::create_directories(base_ + "/outside");
    // A relative link target is resolved from the folder that holds the link, not from the working
    // directory, so this one leads to ws/src.
    fs::create_symlink("src", root_ + "/in");
    fs::create_symlink("../outside", root_ + "/out");
    fs::create_symlink(".", root_ + "/self");
    // Creating a link does not require its target to exist.
    fs::create_symlink("missing", root_ + "/dangling");
    fs::create_symlink("ws", base_ + "/wslink");
  }
  core::testing::TempDir tmp_{"inside"};
  std::string base_;
  // Empty until SetUp has run. An empty root contains every path, so a table built earlier would
  // test nothing about containment.
  std::string root_;
};

// Missing tails are judged by the part that exists: "src/new/file.txt" is inside through src,
// "out/new/deeper" is outside through the link. "..x" is an ordinary name, so testing for a
// leading ".." would be wrong. The wslink rows need the root resolved as well, since src/a really
// lies under ws.
TEST_F(PathInsideTest, Table) {
  struct Case {
    std::string root;
    std::string path;
    bool want;
  } cases[] = {
      {root_, "src/new/file.txt", true},
      {root_, "src", true},
      {root_, ".", true},
      {root_, "", true},
      {root_, "../x", false},
      {root_, "..", false},
      {root_, "in/x.txt", true},
      {root_, "out", false},
      {root_, "out/x.txt", false},
      {root_, "out/new/deeper", false},
      {root_, "self/src", true},
      {root_, "dangling", false},
      {root_, "dangling/x", false},
      {root_, root_ + "/src/a", true},
      {root_, base_ + "/outside/a", false},
      {root_, "..x", true},
      {base_ + "/wslink", "src/a", true},
      {base_ + "/wslink", "out/a", false},
      {"", "../x", true},
      {"", "/etc/passwd", true},
      // A root whose links cannot be resolved contains nothing.
      {root_ + "/missing-root", "a", false},
      {root_ + "/dangling", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " | " + c.path);
    EXPECT_EQ(internal::pathInside(c.root, c.path), c.want);
  }
}

}  // namespace
}  // namespace approvals
