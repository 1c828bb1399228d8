/*
 * Maps a file name, or failing that the leading bytes of its contents, to a MIME type. The two
 * entry points are independent and keep no state: one scans a constant extension table, the other
 * runs the data through a fixed sequence of tests. That sequence goes from HTML tags through the
 * first signature table, the MP4 box and the second signature table to a scan for control bytes,
 * and the first hit decides, so reordering steps or rows can change answers. The returned views
 * point at string literals, so they outlive the arguments.
 */
#include "pkg/web/content_type.h"

#include <array>
#include <cstdint>

#include "pkg/core/gotext.h"

namespace web {

namespace {

// ext holds the leading dot and must be lower case, because the lookup lowers the name's extension
// and then compares exactly.
struct ExtType {
  std::string_view ext;
  std::string_view type;
};

// Fixed rather than read from the system's mime.types, so that a file is
// served the same way on every machine.
constexpr std::array kTypes{
    ExtType{".avif", "image/avif"},
    ExtType{".css", "text/css; charset=utf-8"},
    ExtType{".gif", "image/gif"},
    ExtType{".htm", "text/html; charset=utf-8"},
    ExtType{".html", "text/html; charset=utf-8"},
    ExtType{".ico", "image/vnd.microsoft.icon"},
    ExtType{".jpeg", "image/jpeg"},
    ExtType{".jpg", "image/jpeg"},
    ExtType{".js", "text/javascript; charset=utf-8"},
    ExtType{".json", "application/json"},
    ExtType{".map", "application/json"},
    ExtType{".mjs", "text/javascript; charset=utf-8"},
    ExtType{".otf", "font/otf"},
    ExtType{".pdf", "application/pdf"},
    ExtType{".png", "image/png"},
    ExtType{".svg", "image/svg+xml"},
    ExtType{".ttf", "font/ttf"},
    ExtType{".txt", "text/plain; charset=utf-8"},
    ExtType{".wasm", "application/wasm"},
    ExtType{".webp", "image/webp"},
    ExtType{".woff", "font/woff"},
    ExtType{".woff2", "font/woff2"},
    ExtType{".xml", "text/xml; charset=utf-8"},
};

// Vertical tab (0x0B) is left out on purpose of matching: it is not skipped as leading space, and
// isBinaryByte counts it as binary.
bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// A byte that ends an HTML tag name.
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

// "<TAG" followed by a space or ">", letters matched without case, after
// leading white space.
std::string_view matchHTML(std::string_view data, std::string_view tag) {
  // The extra byte is the one after the tag name, so data[tag.size()] below is in range. "<html"
  // alone is 5 bytes against the 6 needed and fails here.
  if (data.size() < tag.size() + 1) return {};
  for (size_t i = 0; i < tag.size(); ++i) {
    auto b = static_cast<unsigned char>(tag[i]);
    auto db = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). This is done just where the tag has a
    // letter: applied to the '1' of "<H1" it would turn 0x31 into 0x11 and the tag could not
    // match.
    if ('A' <= b && b <= 'Z') db &= 0xDF;
    if (b != db) return {};
  }
  // Keeps a short tag from matching a longer name: "<pre>" agrees with "<P" but has 'r' here. The
  // rule holds for "<!--" too, so "<!--x" is not taken as HTML by that entry.
  if (!isTT(static_cast<unsigned char>(data[tag.size()]))) return {};
  return "text/html; charset=utf-8";
}

// A signature anchored at the start of the data. A zero mask byte lets any data byte through at
// that position, and the pattern must then hold zero there too.
struct MaskedSig {
  std::string_view mask;  // empty: the pattern must match exactly
  std::string_view pat;
  bool skipWS;
  std::string_view type;
};

// Masks the data byte but not the pattern byte. For WebP the four size bytes after "RIFF" are
// masked to zero and so equal the zeros in the pattern, whatever the size is.
bool matchMasked(std::string_view data, const MaskedSig& sig) {
  // Wildcard positions count towards the length: FE FF alone is two bytes and does not match the
  // four-byte UTF-16 pattern.
  if (data.size() < sig.pat.size()) return false;
  for (size_t i = 0; i < sig.pat.size(); ++i) {
    auto d = static_cast<unsigned char>(data[i]);
    // The mask is indexed by the pattern's position, so a non-empty mask shorter than its pattern
    // would be read past its end.
    if (!sig.mask.empty()) d &= static_cast<unsigned char>(sig.mask[i]);
    if (d != static_cast<unsigned char>(sig.pat[i])) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// Letters must be upper case here, since matchHTML folds the data and not the tag.
constexpr std::array kHTMLTags{
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

// In Go's order; the first match wins. Masks are as long as their patterns.
constexpr std::array kSigs{
    MaskedSig{"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
    MaskedSig{""sv, "%PDF-"sv, false, "application/pdf"},
    MaskedSig{""sv, "%!PS-Adobe-"sv, false, "application/postscript"},
    MaskedSig{"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    MaskedSig{"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    MaskedSig{"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
    MaskedSig{""sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
    MaskedSig{""sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
    MaskedSig{""sv, "BM"sv, false, "image/bmp"},
    MaskedSig{""sv, "GIF87a"sv, false, "image/gif"},
    MaskedSig{""sv, "GIF89a"sv, false, "image/gif"},
    MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false,
              "image/webp"},
    MaskedSig{""sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
    MaskedSig{""sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
    MaskedSig{"\xFF\xFF\xFF\xFF"sv, ".snd"sv, false, "audio/basic"},
    MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              "FORM\x00\x00\x00\x00"
              "AIFF"sv,
              false, "audio/aiff"},
    MaskedSig{"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
    MaskedSig{"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
    MaskedSig{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
    MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              "RIFF\x00\x00\x00\x00"
              "AVI "sv,
              false, "video/avi"},
    MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
};

// Checked after kSigs and the MP4 box, in Go's order.
constexpr std::array kLateSigs{
    MaskedSig{""sv, "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
    // 34 bytes of anything, then "LP".
    MaskedSig{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
              false, "application/vnd.ms-fontobject"},
    MaskedSig{""sv, "\x00\x01\x00\x00"sv, false, "font/ttf"},
    MaskedSig{""sv, "OTTO"sv, false, "font/otf"},
    MaskedSig{""sv, "ttcf"sv, false, "font/collection"},
    MaskedSig{""sv, "wOFF"sv, false, "font/woff"},
    MaskedSig{""sv, "wOF2"sv, false, "font/woff2"},
    MaskedSig{""sv, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
    MaskedSig{""sv, "PK\x03\x04"sv, false, "application/zip"},
    MaskedSig{""sv, "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
    MaskedSig{""sv, "Rar!\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"},
    MaskedSig{""sv, "\x00\x61\x73\x6D"sv, false, "application/wasm"},
};

// Needs at least four bytes in b. The step through unsigned char stops a byte of 0x80 or more from
// being sign-extended over the higher bytes.
uint32_t bigEndian32(std::string_view b) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
}

// An ISO media "ftyp" box whose major or a compatible brand starts "mp4".
bool matchMP4(std::string_view data) {
  // Twelve bytes cover the box size, the "ftyp" name and the major brand.
  if (data.size() < 12) return false;
  size_t boxSize = bigEndian32(data.substr(0, 4));
  // The box must lie wholly within the sniffed bytes, which keeps the loop's reads in range. A
  // size of 0 passes this test, but the loop then has no rounds and the answer is false.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // With a box size of 24 the brands looked at are those at offsets 8, 16 and 20.
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are the control bytes below 0x20
// that pass as text. Bytes from 0x80 up pass as well, so UTF-8 text is not called binary.
bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (0x0E <= b && b <= 0x1A) || (0x1C <= b && b <= 0x1F);
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  // Folders go first, so that the dot in "dir.js/README" is not taken for the start of an
  // extension.
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // The dot stays in the key: "app.js.map" looks up ".map", and "trailing." looks up ".", which
  // has no row.
  std::string ext = core::AsciiLower(name.substr(dot));
  for (const ExtType& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return {};
}

std::string_view DetectContentType(std::string_view data) {
  constexpr size_t kSniffLen = 512;
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  // Used for the HTML tags, for signatures with skipWS, and for the final scan; the other tests
  // need their bytes at the very start of data.
  std::string_view trimmed = data.substr(firstNonWS);

  for (std::string_view tag : kHTMLTags) {
    if (std::string_view t = matchHTML(trimmed, tag); !t.empty()) return t;
  }
  for (const MaskedSig& sig : kSigs) {
    if (matchMasked(sig.skipWS ? trimmed : data, sig)) return sig.type;
  }
  if (matchMP4(data)) return "video/mp4";
  for (const MaskedSig& sig : kLateSigs) {
    if (matchMasked(data, sig)) return sig.type;
  }
  // Scanning trimmed instead of data loses nothing, since none of the skipped white space bytes is
  // binary. Empty or all-blank data has no round here and ends up as plain text.
  for (char c : trimmed) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace web
