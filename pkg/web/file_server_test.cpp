/*
 * Tests ServeFiles end to end, by sending raw HTTP requests over a loopback connection to a
 * running server and checking status, headers and body. The fixture writes a small site into a
 * temporary folder and starts a server on it, and each request opens its own connection. The
 * answer is split by hand rather than by a client library, so redirects are seen as sent and stray
 * body bytes are not hidden. A last test serves the compiled-in files instead of the folder.
 */
#include "pkg/web/file_server.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/core/gotext.h"
#include "pkg/core/testing/files.h"
#include "pkg/core/testing/temp_dir.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/platform/testing/http_test_client.h"

namespace web {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using namespace std::string_literals;

// Status stays 0 when no well-formed answer arrived, which no expected status equals.
struct Response {
  int status = 0;
  std::map<std::string, std::string> header;  // names lower-cased
  std::string body;
};

// Sends one request with "Connection: close" and reads the answer to the
// end, giving up after a deadline rather than hanging the test. The body is
// the bytes on the wire after the header, so a HEAD answer that carried one
// would show it.
Response roundTrip(uint16_t port, const std::string& method, const std::string& target) {
  Response res;
  platform::testing::RawConn conn(port);
  // No failure is recorded here; the caller's check of the status fails on the 0.
  if (!conn.connected()) return res;
  // "Connection: close" makes the end of the connection mark the end of the answer, so the body
  // can be read without trusting Content-Length.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!conn.Send(req)) {
    ADD_FAILURE() << "send failed";
    return res;
  }
  // Running out of time records a failure but does not return: whatever has arrived is still taken
  // and parsed below.
  if (!conn.WaitClosed(std::chrono::steady_clock::now() + core::testing::kPatience))
    ADD_FAILURE() << "no complete answer in time; got " << core::Quote(conn.pending());
  std::string raw = conn.TakePending();
  conn.Close();

  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) {
    ADD_FAILURE() << "malformed answer " << core::Quote(raw);
    return res;
  }
  // The status follows the 9 characters of "HTTP/1.1 ", and atoi stops at the space after it, so
  // "HTTP/1.1 404 Not Found" gives 404.
  res.status = std::atoi(raw.c_str() + 9);
  // Starts after the status line. For an answer without headers this lands beyond end, and the
  // loop is skipped.
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    // The last header line's break is the one found at end itself, so pos then becomes end + 2 and
    // the loop stops.
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    // A header sent twice keeps its last value, because the map entry is overwritten.
    res.header[core::AsciiLower(line.substr(0, colon))] = std::string(core::TrimSpace(line.substr(colon + 1)));
    pos = eol + 2;
  }
  res.body = raw.substr(end + 4);
  return res;
}

using core::testing::WriteFile;

// A real server on 127.0.0.1 that answers every request with ServeFiles.
class FileServer {
 public:
  // The handler reaches fsys_ through this, so the object must stay at one address while the
  // server runs. The fixture holds it by unique_ptr for its whole life.
  explicit FileServer(std::shared_ptr<const FileSystem> fsys)
      : fsys_(std::move(fsys)),
        server_([this](http::ResponseWriter& w, http::Request& r) { ServeFiles(*fsys_, w, r); }, {},
                std::chrono::seconds(5)) {}
  uint16_t Port() const { return server_.Port(); }

 private:
  // Declared before server_, so it is built first and destroyed last, and the handler does not
  // outlive the files it reads.
  std::shared_ptr<const FileSystem> fsys_;
  platform::testing::TestServer server_;
};

// The s suffix keeps the NUL bytes: the string is 16 bytes long, where a plain literal would end
// after the first 8.
const std::string kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;

class ServeFilesTest : public ::testing::Test {
 protected:
  // Several files hold contents that sniffing would type differently from their extension, such as
  // "RIFF" alone in a.webp, which would be plain text. Their rows therefore show that the
  // extension wins.
  void SetUp() override {
    const fs::path d = dir_.path();
    WriteFile(d / "index.html", "<!DOCTYPE html><title>home</title>");
    WriteFile(d / "app.js", "export const x = 1;\n");
    WriteFile(d / "mod.mjs", "export {};\n");
    WriteFile(d / "app.css", "body{}\n");
    WriteFile(d / "data.json", "{}");
    WriteFile(d / "app.js.map", "{\"version\":3}");
    WriteFile(d / "icon.svg", "<svg/>");
    WriteFile(d / "a.png", kPNG);
    WriteFile(d / "a.jpg", "\xFF\xD8\xFF");
    WriteFile(d / "a.gif", "GIF89a");
    WriteFile(d / "a.webp", "RIFF");
    WriteFile(d / "favicon.ico", "\0\0\1\0"s);
    WriteFile(d / "f.woff", "wOFF");
    WriteFile(d / "f.woff2", "wOF2");
    WriteFile(d / "f.ttf", "\0\1\0\0"s);
    WriteFile(d / "f.otf", "OTTO");
    WriteFile(d / "notes.txt", "notes");
    WriteFile(d / "m.wasm", "\0asm"s);
    WriteFile(d / "PAGE.HTML", "<p>x</p>");
    WriteFile(d / "README", "plain words\n");
    // README, blob and sniffed have no extension, so they take the sniffing path: plain text,
    // binary because of its control bytes, and HTML.
    WriteFile(d / "blob", "\0\1\2\3"s);
    WriteFile(d / "sniffed", "<html><body>");
    WriteFile(d / "empty.txt", "");
    WriteFile(d / "sub" / "index.html", "<p>sub</p>");
    WriteFile(d / "sub" / "deep" / "index.html", "<p>deep</p>");
    WriteFile(d / "noindex" / "file.txt", "listed?");
    // Here index.html is itself a folder, which opens without error and must still be answered
    // with 404.
    fs::create_directories(d / "dirindex" / "index.html");
    WriteFile(d / "a b" / "index.html", "<p>space</p>");
    WriteFile(d / "100%" / "index.html", "<p>percent</p>");
    server_ = std::make_unique<FileServer>(NewDirFS(d.string()));
  }

  // The target goes into the request line as it is, so callers must percent-encode it themselves.
  Response get(const std::string& target, const std::string& method = "GET") {
    return roundTrip(server_->Port(), method, target);
  }

  // Comes before server_ so that the folder is removed after the server is gone.
  core::testing::TempDir dir_{"web-serve"};
  std::unique_ptr<FileServer> server_;
};

TEST_F(ServeFilesTest, ServesFilesWithTheirContentType) {
  struct Case {
    std::string target;
    std::string wantType;
    std::string wantBody;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<!DOCTYPE html><title>home</title>"},
      {"/app.js", "text/javascript; charset=utf-8", "export const x = 1;\n"},
      {"/mod.mjs", "text/javascript; charset=utf-8", "export {};\n"},
      {"/app.css", "text/css; charset=utf-8", "body{}\n"},
      {"/data.json", "application/json", "{}"},
      {"/app.js.map", "application/json", "{\"version\":3}"},
      {"/icon.svg", "image/svg+xml", "<svg/>"},
      {"/a.png", "image/png", kPNG},
      {"/a.jpg", "image/jpeg", "\xFF\xD8\xFF"},
      {"/a.gif", "image/gif", "GIF89a"},
      {"/a.webp", "image/webp", "RIFF"},
      {"/favicon.ico", "image/vnd.microsoft.icon", "\0\0\1\0"s},
      {"/f.woff", "font/woff", "wOFF"},
      {"/f.woff2", "font/woff2", "wOF2"},
      {"/f.ttf", "font/ttf", "\0\1\0\0"s},
      {"/f.otf", "font/otf", "OTTO"},
      {"/notes.txt", "text/plain; charset=utf-8", "notes"},
      {"/m.wasm", "application/wasm", "\0asm"s},
      {"/PAGE.HTML", "text/html; charset=utf-8", "<p>x</p>"},
      {"/README", "text/plain; charset=utf-8", "plain words\n"},
      {"/blob", "application/octet-stream", "\0\1\2\3"s},
      {"/sniffed", "text/html; charset=utf-8", "<html><body>"},
      {"/empty.txt", "text/plain; charset=utf-8", ""},
      {"/sub/", "text/html; charset=utf-8", "<p>sub</p>"},
      {"/sub/deep/", "text/html; charset=utf-8", "<p>deep</p>"},
      {"/a%20b/", "text/html; charset=utf-8", "<p>space</p>"},
      {"/100%25/", "text/html; charset=utf-8", "<p>percent</p>"},
      {"/?q=1", "text/html; charset=utf-8", "<!DOCTYPE html><title>home</title>"},
      // Dot segments are resolved against the root, never above it.
      {"/%2e%2e/app.js", "text/javascript; charset=utf-8", "export const x = 1;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Response res = get(c.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header["content-type"], c.wantType);
    // The length is compared with the expected body, not with the received one, so a wrong header
    // and a cut body show up as separate failures.
    EXPECT_EQ(res.header["content-length"], std::to_string(c.wantBody.size()));
    EXPECT_EQ(res.body, c.wantBody);
  }
}

// "/noindex/index.html" redirects though no such file exists, since the ending is checked before
// anything is opened. "/100%25" reaches the server as "100%" and must be escaped again in
// Location, or the browser would follow a malformed name.
TEST_F(ServeFilesTest, RedirectsToTheCanonicalName) {
  struct Case {
    std::string target;
    std::string wantLocation;
  } cases[] = {
      {"/index.html", "./"},
      {"/sub/index.html", "./"},
      {"/index.html?x=1", "./?x=1"},
      {"/noindex/index.html", "./"},
      {"/sub", "sub/"},
      {"/sub/deep", "deep/"},
      {"/sub?tab=2&y", "sub/?tab=2&y"},
      {"/a%20b", "a%20b/"},
      {"/100%25", "100%25/"},
      {"/app.js/", "../app.js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Response res = get(c.target);
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.header["location"], c.wantLocation);
    // Looking up a missing header in the map yields an empty string, so a redirect without
    // Location fails the check above instead of crashing.
    EXPECT_EQ(res.body, "");
  }
}

// The targets reach 404 in different ways: a missing name, a path that goes on below a regular
// file, a folder without an index, an index that is a folder, and a NUL in the name. The dot
// segments collapse at the root, leaving "/etc/passwd" to be looked up inside the served folder.
TEST_F(ServeFilesTest, AnswersNotFoundWithoutListingFolders) {
  for (std::string target : {"/missing", "/missing/", "/sub/missing.js", "/app.js/x", "/noindex/", "/noindex",
                             "/dirindex/", "/%2e%2e/%2e%2e/etc/passwd", "/sub/%00"}) {
    SCOPED_TRACE(target);
    Response res = get(target);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.header["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(res.header["x-content-type-options"], "nosniff");
    EXPECT_EQ(res.body, "404 page not found\n");
  }
}

// The lengths are those a GET body would have: 20 bytes for app.js, 34 for the home page and 19
// for the 404 text with its line feed.
TEST_F(ServeFilesTest, HeadSendsTheHeaderOnly) {
  struct Case {
    std::string target;
    int wantStatus;
    std::string wantType;
    std::string wantLength;
  } cases[] = {
      {"/app.js", 200, "text/javascript; charset=utf-8", "20"},
      {"/", 200, "text/html; charset=utf-8", "34"},
      {"/missing", 404, "text/plain; charset=utf-8", "19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Response res = get(c.target, "HEAD");
    EXPECT_EQ(res.status, c.wantStatus);
    EXPECT_EQ(res.header["content-type"], c.wantType);
    EXPECT_EQ(res.header["content-length"], c.wantLength);
    EXPECT_EQ(res.body, "");
  }
  // Redirects do not depend on the method, so HEAD gets the same Location as GET.
  Response res = get("/sub", "HEAD");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.header["location"], "sub/");
}

TEST(ServeFilesEmbeddedTest, ServesTheCompiledInClientPage) {
  auto index = Embedded()->Open("static/index.html");
  // An assert rather than an expect, because index is dereferenced further down.
  ASSERT_TRUE(index.has_value());
  ::unsetenv("TORVEX_WEB_DIR");
  FileServer server(FS());
  Response res = roundTrip(server.Port(), "GET", "/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(res.body, index->Contents());
  // This 301 comes from the "/index.html" ending alone. The 404 on the next line shows that the
  // served tree has no page under static/, although Embedded() names the file with that prefix.
  EXPECT_EQ(roundTrip(server.Port(), "GET", "/static/index.html").status, 301);
  EXPECT_EQ(roundTrip(server.Port(), "GET", "/static/").status, 404);
}

}  // namespace
}  // namespace web
