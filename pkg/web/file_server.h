#pragma once
// Serving the files of a FileSystem over HTTP, as Go's http.FileServer does,
// but without ever listing a folder.

#include "pkg/platform/http.h"
#include "pkg/web/fs.h"

namespace web {

// ServeFiles answers r with the file that r.path names in fsys:
//   - a regular file: 200 with its bytes, Content-Length, and Content-Type
//     from its extension (TypeByExtension), else sniffed from its first
//     bytes (DetectContentType), unless the caller already set one;
//   - a folder that holds index.html: that file; requested without a
//     trailing slash, 301 to the slash form instead ("name/");
//   - a path ending in "/index.html": 301 to "./";
//   - a file requested with a trailing slash: 301 to "../name";
//   - nothing there, a folder without index.html, or a path leading out of
//     fsys: 404 with the plain text "404 page not found\n"; access refused:
//     403 "403 Forbidden\n"; a failed read: 500 "500 Internal Server Error\n".
// Redirects are relative to the request's path (the query is kept) and have
// no body. A HEAD request gets the same header and no body. The method is
// not checked: the router decides which methods arrive here. Security
// headers are the caller's. Runs on the request's thread and does not block
// beyond reading the file.
void ServeFiles(const FileSystem& fsys, platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace web
