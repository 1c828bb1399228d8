// Workspace search through ripgrep's JSON output.
#include <chrono>

#include "pkg/core/gotext.h"
#include "pkg/platform/process.h"
#include "pkg/studio/studio.h"

namespace studio {

using core::json::Json;

namespace {

constexpr size_t kMaxQuery = 200;
constexpr size_t kMaxHits = 300;
constexpr size_t kMaxLine = 1u << 20;
constexpr size_t kMaxHitText = 240;

// decodeBase64 reads standard base64 (padding optional); nullopt on a
// byte outside the alphabet.
std::optional<std::string> decodeBase64(std::string_view s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// rg gives a path or line that is not UTF-8 as {"bytes": base64}; such a
// hit is decoded (and shown with U+FFFD where it is not text), not dropped.
std::optional<std::string> rgText(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  if (auto t = j.find("text"); t != j.end() && t->is_string()) return t->get<std::string>();
  if (auto b = j.find("bytes"); b != j.end() && b->is_string()) return decodeBase64(b->get<std::string>());
  return std::nullopt;
}

}  // namespace

namespace internal {

std::optional<SearchHit> parseRgLine(std::string_view line) {
  auto parsed = core::json::Parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  if (j.value("type", Json()) != "match") return std::nullopt;
  auto data = j.find("data");
  if (data == j.end() || !data->is_object()) return std::nullopt;
  auto path = rgText(data->value("path", Json()));
  auto text = rgText(data->value("lines", Json()));
  if (!path || !text) return std::nullopt;
  SearchHit hit;
  hit.path = std::move(*path);
  if (hit.path.starts_with("./")) hit.path.erase(0, 2);
  if (auto n = data->find("line_number"); n != data->end() && n->is_number_integer()) hit.line = n->get<int64_t>();
  if (auto subs = data->find("submatches"); subs != data->end() && subs->is_array() && !subs->empty()) {
    const Json& first = (*subs)[0];
    if (first.is_object()) {
      if (auto st = first.find("start"); st != first.end() && st->is_number_integer()) hit.col = st->get<int64_t>();
    }
  }
  while (!text->empty() && text->back() == '\n') text->pop_back();
  if (text->size() > kMaxHitText) text->resize(kMaxHitText);
  hit.text = std::move(*text);
  return hit;
}

}  // namespace internal

void Studio::handleSearch(http::ResponseWriter& w, http::Request& r) {
  const auto query = r.Query();
  const std::string q = http::FirstValue(query, "q");
  std::vector<internal::SearchHit> hits;
  auto answer = [&] { http::WriteJSON(w, 200, core::json::Encode(hits)); };
  if (core::TrimSpace(q).empty() || q.size() > kMaxQuery) return answer();

  platform::ProcessOptions opts;
  opts.argv = {"rg", "--json", "--max-count", "20", "--max-filesize", "1M", "-S"};
  if (http::FirstValue(query, "regex") != "1") opts.argv.push_back("-F");
  opts.argv.insert(opts.argv.end(), {"--", q, "."});
  opts.dir = root_;
  opts.discardStderr = true;

  auto [ctx, cancel] = core::WithTimeout(r.ctx, std::chrono::seconds(5));
  std::string pending;
  bool stopped = false;
  // Hits are taken as lines arrive; once 300 are in, or a line exceeds its
  // bound, rg is stopped rather than read to its end.
  auto sink = [&](std::string_view chunk) {
    if (stopped) return;
    pending.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (auto hit = internal::parseRgLine(std::string_view(pending).substr(start, nl - start))) {
        hits.push_back(std::move(*hit));
        if (hits.size() >= kMaxHits) {
          stopped = true;
          break;
        }
      }
    }
    pending.erase(0, stopped ? pending.size() : start);
    if (pending.size() > kMaxLine) stopped = true;
    if (stopped) cancel();
  };
  // A missing rg, a time-out or a failed run simply gives the hits so far.
  (void)platform::Run(ctx, opts, sink, nullptr);
  cancel();
  answer();
}

}  // namespace studio
