#pragma once
// The window's launch page: a small HTML file that only the operator can
// read, which sends the browser on to the launch URL at once. The window
// command names this file, never the URL: every local user can read a
// process's arguments (/proc/<pid>/cmdline), and whoever trades the code
// first holds the session token.

#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/core/unique_fd.h"

namespace ide {

class LaunchPage {
 public:
  // Write makes dir where missing (0700, with its parents), narrows it to
  // 0700 when it is the operator's and wider, and writes a new
  // "launch-<16 hex digits>.html" there with mode 0600: a page that goes on
  // to url by a meta refresh and by location.replace (so the file leaves no
  // entry in the window's history). url is the launch URL
  // (http://127.0.0.1:<port>/#c=<hex>), whose characters need no escaping
  // in HTML or in a script string. The page stays locked (flock) while this
  // value holds it, so that another run's sweep of leftovers passes it by.
  // Errors: "no folder for the launch page" when dir is empty; "launch
  // folder <dir> belongs to another user"; the folder's and the write's own.
  static core::Result<LaunchPage> Write(std::string_view dir, std::string_view url);

  LaunchPage(LaunchPage&&) noexcept = default;
  LaunchPage& operator=(LaunchPage&& o) noexcept;
  LaunchPage(const LaunchPage&) = delete;
  LaunchPage& operator=(const LaunchPage&) = delete;
  // Destruction removes the page, unless its name meanwhile leads to
  // another file.
  ~LaunchPage();

  // Path is the page's absolute path.
  const std::string& Path() const { return path_; }
  // FileURL is "file://" and the path with each element percent-escaped.
  std::string FileURL() const;

 private:
  LaunchPage(std::string path, core::UniqueFd held) : path_(std::move(path)), held_(std::move(held)) {}
  void remove();

  std::string path_;
  core::UniqueFd held_;  // the page, open and locked; empty once moved from
};

// launchPageDir is programConfigPath("launch"): where the pages live; ""
// when no configuration folder is known.
std::string launchPageDir();

// isLaunchPageName: a name LaunchPage::Write makes ("launch-<hex>.html"),
// or that write's temporary (the same and ".tmp").
bool isLaunchPageName(std::string_view name);

}  // namespace ide
