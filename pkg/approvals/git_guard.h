#pragma once
// Whether git, started in a folder, could run a program that the files of
// the repository there name: a hostile repository ships its own .git
// settings, which a reviewer of the tree never sees, and git runs what they
// name (an fsmonitor, a pager, a diff or filter driver, ...) during commands
// that are otherwise read-only.
//
// The check reads files only and never starts a process: running git to
// ask would itself run inside the hostile repository (config reading has
// no hooks, but anything beyond it may), would cost a process per command
// and could not be done under the callers' locks. Reading the files
// ourselves also follows every conditional include whatever its
// condition, which is the superset wanted.
//
// Safe from any thread; results are cached per folder by the identity
// (path, device, inode, size, mtime, ctime) of every file and folder the
// check consulted, so a repeated check costs a few stat calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace approvals {

// GitNamesProgram is true when git started in dir may run a program that
// the repository's own files name, or when that cannot be ruled out. It
// finds the repository as git does (a .git folder or "gitdir:" file, or a
// bare repository, in dir or a parent, the physical path walked up), and
// is true when:
//   - its local or worktree config, or a file these include (include.path,
//     includeIf.*.path, followed whatever the condition, to depth 10), sets
//     a key GitConfigRunsProgram names (core.fsmonitor, core.usebuiltin-
//     fsmonitor and pager.* set to false excepted; core.worktree only when
//     it names another folder than the worktree being checked);
//   - a populated submodule (a gitlink in the index with a repository at
//     its path) is such a repository, to depth 4;
//   - its attributes (.gitattributes in the top folder and in each folder
//     of an indexed file, info/attributes, a core.attributesFile) select a
//     filter, diff or merge driver to which the system or global config
//     gives a program;
//   - anything on the way cannot be read, parsed or trusted: a config git
//     would refuse, a file over its size cap, an include through "~" or
//     "%(prefix)", an index in a form not understood (or split), a path
//     that leaves its folder.
// False when no repository is found (git then reads only the system and
// global config, which are the operator's). An empty dir means the
// current folder.
bool GitNamesProgram(std::string_view dir);

namespace internal {

// One setting of a config file: key is section, subsection and name joined
// by ".", section and name lowercased, the subsection as written.
struct GitConfigEntry {
  std::string key;
  std::optional<std::string> value;  // nullopt for a bare key (boolean true)
};

// parseGitConfig reads a config file's text as git does; nullopt when git
// would refuse it (or it holds a NUL byte, which git would read
// differently from us).
std::optional<std::vector<GitConfigEntry>> parseGitConfig(std::string_view text);

struct GitIndexEntry {
  std::string path;
  uint32_t mode = 0;
};

// parseGitIndex reads the entries of an index file (versions 2 to 4, SHA-1
// or SHA-256); nullopt when the data is not such an index or it is split
// (a "link" extension: part of the entries are in another file).
std::optional<std::vector<GitIndexEntry>> parseGitIndex(std::string_view data);

// How many folders GitNamesProgram keeps results for; past it the cache
// starts again empty.
inline constexpr size_t kMaxCachedGitChecks = 64;

}  // namespace internal

}  // namespace approvals
