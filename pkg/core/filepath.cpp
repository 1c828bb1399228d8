#include "pkg/core/filepath.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/core/fnv.h"

namespace core::filepath {

namespace {

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The index of the last slash of s at or after `from`, or -1.
ptrdiff_t lastSlashFrom(const std::string& s, size_t from) {
  for (ptrdiff_t r = static_cast<ptrdiff_t>(s.size()) - 1; r >= static_cast<ptrdiff_t>(from); --r) {
    if (s[static_cast<size_t>(r)] == '/') return r;
  }
  return -1;
}

}  // namespace

std::string ErrnoText(int err) {
  const char* d = strerrordesc_np(err);
  std::string text = d != nullptr ? d : fmt::format("errno {}", err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, ErrnoText(err));
  if (err == ENOENT) return Wrap(ErrNotExist, std::move(text));
  if (err == EACCES || err == EPERM) return Wrap(ErrPermission, std::move(text));
  if (err == ENAMETOOLONG || err == EILSEQ) return Wrap(ErrInvalidName, std::move(text));
  return Error(std::move(text));
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] may not be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return Clean(s);
}

std::string Join(const std::vector<std::string>& elems) {
  std::string s;
  bool any = false;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    if (any) s.push_back('/');
    s += e;
    any = true;
  }
  if (!any) return "";
  return Clean(s);
}

std::string Dir(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return Clean("");
  return Clean(path.substr(0, i + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string StatePathBeside(std::string_view settingsPath, std::string_view feature, std::string_view root) {
  std::string name = fmt::format("{}-{:08x}.json", feature, Fnv1a32(Clean(root)));
  return Join(Dir(settingsPath), name);
}

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::string buf(4096, '\0');
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Error(fmt::format("getwd: {}", ErrnoText(errno))));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return Join(buf, path);
}

Result<std::string> Rel(std::string_view basePath, std::string_view targPath) {
  std::string base = Clean(basePath);
  std::string targ = Clean(targPath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  auto cannot = [&] { return Fail(Error(fmt::format("Rel: can't make {} relative to {}", targPath, basePath))); };
  if (baseSlashed != targSlashed) return cannot();
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Elements of base are left: climb out of each before going down.
    size_t seps = 0;
    for (size_t k = b0; k < bl; ++k) seps += base[k] == '/';
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

Result<struct stat> Lstat(std::string_view path) {
  struct stat st{};
  if (hasNul(path)) return Fail(PathError("lstat", path, EINVAL));
  if (::lstat(std::string(path).c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return st;
}

Result<struct stat> Stat(std::string_view path) {
  struct stat st{};
  if (hasNul(path)) return Fail(PathError("stat", path, EINVAL));
  if (::stat(std::string(path).c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return st;
}

Result<std::string> Readlink(std::string_view path) {
  if (hasNul(path)) return Fail(PathError("readlink", path, EINVAL));
  const std::string p(path);
  for (size_t len = 128;; len *= 2) {
    std::string buf(len, '\0');
    ssize_t n = ::readlink(p.c_str(), buf.data(), len);
    if (n < 0) return Fail(PathError("readlink", path, errno));
    if (static_cast<size_t>(n) < len) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
  }
}

Result<std::string> EvalSymlinks(std::string_view input) {
  std::string path(input);
  size_t volLen = IsAbs(path) ? 1 : 0;  // a leading slash is kept like a volume
  std::string dest = path.substr(0, volLen);
  int linksWalked = 0;
  for (size_t start = volLen, end = volLen; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    const std::string_view elem = std::string_view(path).substr(start, end - start);
    if (elem.empty()) break;
    if (elem == ".") continue;
    if (elem == "..") {
      // Back up over the last element of dest, unless dest holds no slash
      // after the volume or ends in a ".." that had to be kept; the final
      // Clean settles what is kept.
      const ptrdiff_t r = lastSlashFrom(dest, volLen);
      if (r < static_cast<ptrdiff_t>(volLen) || std::string_view(dest).substr(static_cast<size_t>(r) + 1) == "..") {
        if (dest.size() > volLen) dest.push_back('/');
        dest += "..";
      } else {
        dest.resize(static_cast<size_t>(r));
      }
      continue;
    }
    if (!dest.empty() && dest.back() != '/') dest.push_back('/');
    dest += elem;

    auto st = Lstat(dest);
    if (!st) return Fail(st.error());
    if (!S_ISLNK(st->st_mode)) {
      if (!S_ISDIR(st->st_mode) && end < path.size()) return Fail(Error(ErrnoText(ENOTDIR)));
      continue;
    }
    if (++linksWalked > 255) return Fail(Error("EvalSymlinks: too many links"));
    auto link = Readlink(dest);
    if (!link) return Fail(link.error());
    path = *link + path.substr(end);
    if (!link->empty() && (*link)[0] == '/') {
      dest = "/";
      end = 1;
      volLen = 1;
    } else {
      // A relative link replaces the last element of dest.
      const ptrdiff_t r = lastSlashFrom(dest, volLen);
      dest.resize(r < static_cast<ptrdiff_t>(volLen) ? volLen : static_cast<size_t>(r));
      end = 0;
    }
  }
  return Clean(dest);
}

}  // namespace core::filepath
