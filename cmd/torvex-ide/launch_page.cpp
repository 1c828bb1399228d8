#include "cmd/torvex-ide/launch_page.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "cmd/torvex-ide/user_dirs.h"
#include "pkg/core/crypto.h"
#include "pkg/core/error.h"
#include "pkg/core/filepath.h"
#include "pkg/platform/http.h"
#include "pkg/workspace/file.h"

namespace ide {

namespace fp = core::filepath;

namespace {

constexpr std::string_view kPrefix = "launch-";
constexpr std::string_view kSuffix = ".html";

// privateDir makes dir 0700, the way every folder of the program's own
// files is, and refuses one that another user owns: a page in it would be
// theirs to read or swap.
core::Result<void> privateDir(const std::string& dir) {
  TRY(workspace::MkdirAllPrivate(dir));
  core::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return core::Fail(fp::PathError("open", dir, errno));
  struct stat st{};
  if (::fstat(d.get(), &st) != 0) return core::Fail(fp::PathError("stat", dir, errno));
  if (st.st_uid != ::geteuid()) return core::Failf("launch folder {} belongs to another user", dir);
  if ((st.st_mode & 0777) != 0700 && ::fchmod(d.get(), 0700) != 0) {
    return core::Fail(fp::PathError("chmod", dir, errno));
  }
  return {};
}

std::string page(std::string_view url) {
  return fmt::format(
      "<!doctype html>\n"
      "<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n"
      "<title>Code Torvex</title></head>\n"
      "<body><script>location.replace(\"{0}\");</script>\n"
      "<p><a href=\"{0}\">Open Code Torvex</a></p></body></html>\n",
      url);
}

}  // namespace

core::Result<LaunchPage> LaunchPage::Write(std::string_view dirIn, std::string_view url) {
  if (dirIn.empty()) return core::Fail(core::Error("no folder for the launch page"));
  // The file URL must name the page whatever the working directory.
  const std::string dir = TRY(fp::Abs(dirIn));
  TRY(privateDir(dir));
  const std::string name = fmt::format("{}{}{}", kPrefix, TRY(core::RandomHex(8)), kSuffix);
  workspace::ReplaceOptions o;
  o.mustBeNew = true;
  o.stateFile = true;  // "<name>.tmp", which the leftover sweep knows
  TRY(workspace::WritePrivateFile(dir, name, page(url), o));
  std::string path = fp::Join(dir, name);
  core::UniqueFd held(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!held) return core::Fail(fp::PathError("open", path, errno));
  // Where flock is missing the sweep cannot tell a live page from a
  // leftover; the page is still written and removed as ever.
  (void)::flock(held.get(), LOCK_EX | LOCK_NB);
  return LaunchPage(std::move(path), std::move(held));
}

LaunchPage& LaunchPage::operator=(LaunchPage&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    held_ = std::move(o.held_);
  }
  return *this;
}

LaunchPage::~LaunchPage() { remove(); }

void LaunchPage::remove() {
  if (!held_) return;
  struct stat mine{}, named{};
  if (::fstat(held_.get(), &mine) == 0 && ::lstat(path_.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
      mine.st_ino == named.st_ino) {
    (void)::unlink(path_.c_str());
  }
  held_.reset();
}

std::string LaunchPage::FileURL() const {
  std::string url = "file://";
  size_t start = 1;  // path_ is absolute
  while (start <= path_.size()) {
    size_t slash = path_.find('/', start);
    if (slash == std::string::npos) slash = path_.size();
    url += "/" + platform::http::PathEscape(std::string_view(path_).substr(start, slash - start));
    start = slash + 1;
  }
  return url;
}

std::string launchPageDir() { return programConfigPath("launch"); }

bool isLaunchPageName(std::string_view name) {
  if (name.ends_with(".tmp")) name.remove_suffix(4);
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

}  // namespace ide
