#include "pkg/web/file_server.h"

#include <string>
#include <string_view>

#include "pkg/core/filepath.h"
#include "pkg/web/content_type.h"

namespace web {

namespace http = platform::http;

namespace {

constexpr std::string_view kIndexPage = "/index.html";

// The decoded path goes back into a header: escape what a URL path cannot
// hold as is ("%", "?", "#", spaces, control bytes, non-ASCII), so that the
// browser follows the redirect to the same name and no byte can end the
// header line.
std::string escapePath(std::string_view p) {
  static constexpr std::string_view kSafe =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/";
  std::string out;
  for (char c : p) {
    if (kSafe.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string newPath) {
  if (!r.rawQuery.empty()) newPath += "?" + r.rawQuery;
  w.Header().Set("Location", std::move(newPath));
  w.WriteHeader(301);
}

// A HEAD answer carries the length the body would have had. Lasting bytes
// (the compiled-in files) go out from where they are: a client that reads
// slowly holds no copy of them.
void send(http::ResponseWriter& w, const http::Request& r, int status, std::string_view body, bool lasting = false) {
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (r.method == "HEAD") return;
  if (lasting) {
    w.WriteLasting(body);
  } else {
    w.Write(body);
  }
}

void httpError(http::ResponseWriter& w, const http::Request& r, const core::Error& err) {
  int status = 500;
  std::string_view text = "500 Internal Server Error\n";
  if (core::Is(err, ErrNotExist) || core::Is(err, ErrInvalid)) {
    status = 404;
    text = "404 page not found\n";
  } else if (core::Is(err, ErrPermission)) {
    status = 403;
    text = "403 Forbidden\n";
  }
  http::Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  send(w, r, status, text);
}

void serveContent(http::ResponseWriter& w, const http::Request& r, const File& f) {
  if (!w.Header().Has("Content-Type")) {
    std::string_view type = TypeByExtension(f.Info().name);
    if (type.empty()) type = DetectContentType(f.Contents());
    w.Header().Set("Content-Type", std::string(type));
  }
  send(w, r, 200, f.Contents(), f.Lasting());
}

// The file-system name for a clean rooted path.
std::string fsName(std::string_view clean) { return clean == "/" ? "." : std::string(clean.substr(1)); }

}  // namespace

void ServeFiles(const FileSystem& fsys, http::ResponseWriter& w, http::Request& r) {
  std::string url = r.path;
  if (!url.starts_with('/')) url.insert(0, "/");

  // One name per page: ".../index.html" is served as its folder.
  if (url.ends_with(kIndexPage)) {
    localRedirect(w, r, "./");
    return;
  }

  std::string name = core::filepath::Clean(url);
  auto opened = fsys.Open(fsName(name));
  if (!opened) {
    httpError(w, r, opened.error());
    return;
  }
  File f = std::move(*opened);

  if (!f.IsDir()) {
    if (url.ends_with('/')) {
      localRedirect(w, r, "../" + escapePath(core::filepath::Base(url)));
      return;
    }
    serveContent(w, r, f);
    return;
  }

  // A folder is served by its index.html or not at all: no listing, and no
  // redirect to a slash form that would only answer 404.
  std::string indexName = name == "/" ? std::string(kIndexPage) : name + std::string(kIndexPage);
  auto index = fsys.Open(fsName(indexName));
  if (!index) {
    httpError(w, r, index.error());
    return;
  }
  if (index->IsDir()) {
    httpError(w, r, ErrNotExist);
    return;
  }
  if (!url.ends_with('/')) {
    localRedirect(w, r, escapePath(core::filepath::Base(url)) + "/");
    return;
  }
  serveContent(w, r, *index);
}

}  // namespace web
