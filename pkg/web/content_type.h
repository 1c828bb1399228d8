#pragma once
// Content types of served files: by file extension, else by sniffing the
// first bytes the way Go's net/http does.

#include <string>
#include <string_view>

namespace web {

// TypeByExtension is the content type for name's extension (the part from
// the last "." of the last element, matched without regard to ASCII case),
// or "" when the extension is not known. Text types carry
// "; charset=utf-8".
std::string_view TypeByExtension(std::string_view name);

// DetectContentType reproduces Go's http.DetectContentType on the first 512
// bytes of data: a known signature (HTML, XML, PDF, images, fonts, audio and
// video, archives, WebAssembly, byte-order marks) gives its type; otherwise
// "text/plain; charset=utf-8" when the bytes hold no binary control
// character, else "application/octet-stream". Never empty.
std::string_view DetectContentType(std::string_view data);

}  // namespace web
