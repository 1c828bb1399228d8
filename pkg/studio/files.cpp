// The editor's side of the workspace: reads, saves, the search through
// ripgrep's JSON output, and the focused file.
#include "pkg/studio/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "pkg/core/crypto.h"
#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/platform/process.h"
#include "pkg/studio/internal/decode_strict.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/path_lock.h"

namespace studio {

namespace fp = core::filepath;
using core::json::Json;

namespace {

constexpr size_t kFileLimit = 4u << 20;  // reads refused above, saved texts too
// A save's body carries a text of up to kFileLimit bytes as a JSON string,
// where one byte may take six (a control character as \u0001), beside its
// path and base hash: a file that opened can always be saved back.
constexpr size_t kWriteBodyLimit = 6 * kFileLimit + (64u << 10);
constexpr std::string_view kTooLarge = "file is larger than 4 MB";
constexpr size_t kFocusBodyLimit = 4096;
// How much of a file's start LooksBinary looks at.
constexpr size_t kBinaryProbe = 8000;

std::string timeText(const core::Time& t) { return core::json::Encode(t).get<std::string>(); }

// A name the system refuses (too long, say) is the caller's; any other
// failure of the disk is the program's.
int fileErrorStatus(const core::Error& err) { return core::Is(err, fp::ErrInvalidName) ? 400 : 500; }

struct FocusBody {
  std::string path;
};
constexpr auto JsonFields(const FocusBody*) { return std::make_tuple(core::json::Field("path", &FocusBody::path)); }

}  // namespace

void Files::Register(http::ServeMux& mux) {
  mux.Handle("GET /api/studio/search", [this](http::ResponseWriter& w, http::Request& r) { handleSearch(w, r); });
  mux.Handle("GET /api/studio/file", [this](http::ResponseWriter& w, http::Request& r) { handleRead(w, r); });
  mux.Handle("PUT /api/studio/file", [this](http::ResponseWriter& w, http::Request& r) { handleWrite(w, r); });
  mux.Handle("PUT /api/studio/focus", [this](http::ResponseWriter& w, http::Request& r) { handleFocus(w, r); });
}

std::string Files::Focused() const {
  core::MutexLock lock(mu_);
  return focused_;
}

void Files::handleRead(http::ResponseWriter& w, http::Request& r) {
  const std::string path = http::FirstValue(r.Query(), "path");
  auto sp = common_.Resolve(path);
  if (!sp) return http::WriteJSONError(w, 400, sp.error().Text());
  auto f = workspace::OpenRead(*sp);
  if (!f) {
    if (core::Is(f.error(), fp::ErrNotExist)) return http::WriteJSONError(w, 404, "file not found");
    return http::WriteJSONError(w, fileErrorStatus(f.error()), f.error().Text());
  }
  if (f->IsDir()) return http::WriteJSONError(w, 404, "file not found");
  // The file is read twice, a block at a time: the first read finds how
  // long the answer is, the second writes the text straight into it, so
  // that the answer is made in one block and the text is never held whole
  // beside it (a hundred readers of a large file would each hold it twice
  // while their answers are built). Should the file change between the
  // reads, the answer is of the second's text, with its size and hash.
  core::json::WireTextWriter counted(nullptr);
  bool binaryFirst = false;
  size_t seen = 0;
  auto sized = workspace::VisitOpenBounded(*f, sp->path, kFileLimit, [&](std::string_view piece) {
    if (seen < kBinaryProbe) binaryFirst = binaryFirst || LooksBinary(piece.substr(0, kBinaryProbe - seen));
    seen += piece.size();
    if (!binaryFirst) counted.Add(piece);
  });
  if (sized.state == workspace::ReadState::kTooLarge) return http::WriteJSONError(w, 413, kTooLarge);
  if (sized.state != workspace::ReadState::kRead) {
    return http::WriteJSONError(w, 500, sized.err ? sized.err->Text() : "read failed");
  }
  counted.End();

  std::string out;
  out.reserve(core::json::WireCharsSize(path) + (binaryFirst ? 0 : counted.Bytes()) + 192);
  out.append(R"({"path":)");
  core::json::AppendWireString(out, path);
  out.append(R"(,"content":")");
  core::json::WireTextWriter text(&out);
  core::SHA256Hasher hash;
  size_t size = 0;
  // Whether the file is binary is told from its first bytes, before any of
  // its text is written: pieces wait here until there are enough of them.
  std::string head;
  std::optional<bool> binary;
  auto decide = [&] {
    binary = LooksBinary(head);
    if (!*binary) text.Add(head);
    std::string().swap(head);
  };
  auto read = workspace::VisitOpenBounded(*f, sp->path, kFileLimit, [&](std::string_view piece) {
    hash.Add(piece);
    size += piece.size();
    if (binary) {
      if (!*binary) text.Add(piece);
      return;
    }
    head.append(piece);
    if (head.size() >= kBinaryProbe) decide();
  });
  if (read.state == workspace::ReadState::kTooLarge) return http::WriteJSONError(w, 413, kTooLarge);
  if (read.state != workspace::ReadState::kRead) {
    return http::WriteJSONError(w, 500, read.err ? read.err->Text() : "read failed");
  }
  if (!binary) decide();
  text.End();
  const auto& st = f->status();
  out.append(*binary ? R"(","binary":true,"size":)" : R"(","binary":false,"size":)");
  core::json::internal::AppendWireInteger(out, static_cast<int64_t>(size));
  out.append(R"(,"modTime":)");
  core::json::AppendWireString(
      out, timeText(core::Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec))));
  // What the editor sends back as the base of its save, so that a file
  // changed on disk since is never overwritten unasked.
  out.append(R"(,"sha256":)");
  core::json::AppendWireString(out, hash.Hex());
  out.append("}\n");
  http::WriteJSONWire(w, 200, std::move(out));
}

namespace {
struct WriteBody {
  std::string path;
  std::string content;
  // The SHA-256 of the text the edit started from; absent, the write
  // replaces whatever is there (older callers send none).
  std::optional<std::string> baseHash;
};
constexpr auto JsonFields(const WriteBody*) {
  using core::json::Field;
  return std::make_tuple(Field("path", &WriteBody::path), Field("content", &WriteBody::content),
                         Field("baseHash", &WriteBody::baseHash));
}

// changedOnDisk tells whether the file sp names no longer holds the text
// whose hash is base. A file that is gone, unreadable or too large to hash
// counts as changed.
bool changedOnDisk(const workspace::SafePath& sp, std::string_view base) {
  auto got = workspace::ReadBounded(sp, kFileLimit);
  return got.state != workspace::ReadState::kRead || core::SHA256Hex(got.content) != base;
}
}  // namespace

void Files::handleWrite(http::ResponseWriter& w, http::Request& r) {
  if (auto read = r.ReadBody(kWriteBodyLimit); !read) {
    if (core::Is(read.error(), http::ErrRequestBodyTooLarge)) return http::WriteJSONError(w, 413, kTooLarge);
    return http::WriteJSONError(w, 400, "invalid body or file too large");
  }
  // One parse: a body that is no object (null would decode to nothing) or
  // whose members have the wrong types is refused.
  auto parsed = core::json::ParseFirst(r.body);
  WriteBody body;
  if (!parsed || !parsed->is_object() || !core::json::Decode(std::move(*parsed), body)) {
    return http::WriteJSONError(w, 400, "invalid body or file too large");
  }
  if (body.content.size() > kFileLimit) return http::WriteJSONError(w, 413, kTooLarge);
  auto sp = common_.Resolve(body.path, true);
  if (!sp) return http::WriteJSONError(w, 400, sp.error().Text());
  {
    // The check and the replace are one step: of two saves from one base,
    // the second finds the first's text and is refused.
    workspace::PathLock oneWriter(*sp);
    if (body.baseHash && changedOnDisk(*sp, *body.baseHash)) {
      return http::WriteJSONError(w, 409, "file changed on disk");
    }
    // A temporary file in the same folder renamed over the target: a failed
    // write leaves the old text whole. Missing folders are not made.
    workspace::ReplaceOptions opts;
    opts.createDirs = false;
    if (auto written = workspace::ReplaceFile(*sp, body.content, opts); !written) {
      return http::WriteJSONError(w, fileErrorStatus(written.error()), written.error().Text());
    }
  }
  common_.WorkspaceChanged();
  common_.Audit(r, "aud", "workspace.file.saved", "Saved " + body.path);
  Json payload = Json::object();
  payload["path"] = body.path;
  common_.Event("studio.file.saved", body.path, payload);
  Json out = Json::object();
  out["ok"] = true;
  out["path"] = body.path;
  out["savedAt"] = timeText(core::Time::Now());
  out["sha256"] = core::SHA256Hex(body.content);
  http::WriteJSON(w, 200, out);
}

void Files::handleFocus(http::ResponseWriter& w, http::Request& r) {
  auto body = internal::decodeStrict<FocusBody>(r, kFocusBodyLimit);
  if (!body) return http::WriteJSONError(w, 400, "invalid body");
  std::string open;
  if (!body->path.empty()) {
    auto sp = common_.Resolve(body->path);
    if (!sp) return http::WriteJSONError(w, 400, sp.error().Text());
    auto f = workspace::OpenRead(*sp);
    // A tab may show a file deleted since it opened: focusing it leaves no
    // file focused rather than naming one that is not there.
    const bool gone = !f && core::Is(f.error(), fp::ErrNotExist);
    if (!gone && (!f || !S_ISREG(f->status().st_mode))) {
      return http::WriteJSONError(w, 400, "not a file in the workspace");
    }
    if (!gone) {
      open = sp->rel;
      std::replace(open.begin(), open.end(), '\\', '/');
    }
  }
  {
    core::MutexLock lock(mu_);
    focused_ = std::move(open);
  }
  w.WriteHeader(204);
}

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
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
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

std::optional<RgMatch> parseRgLine(std::string_view line) {
  auto parsed = core::json::Parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  if (j.value("type", Json()) != "match") return std::nullopt;
  auto data = j.find("data");
  if (data == j.end() || !data->is_object()) return std::nullopt;
  auto path = rgText(data->value("path", Json()));
  auto text = rgText(data->value("lines", Json()));
  if (!path || !text) return std::nullopt;
  RgMatch m;
  SearchHit& hit = m.hit;
  hit.path = std::move(*path);
  if (hit.path.starts_with("./")) hit.path.erase(0, 2);
  if (auto n = data->find("line_number"); n != data->end() && n->is_number_integer()) hit.line = n->get<int64_t>();
  if (auto subs = data->find("submatches"); subs != data->end() && subs->is_array() && !subs->empty()) {
    const Json& first = (*subs)[0];
    if (first.is_object()) {
      if (auto st = first.find("start"); st != first.end() && st->is_number_integer()) hit.col = st->get<int64_t>();
    }
  }
  if (auto off = data->find("absolute_offset"); off != data->end() && off->is_number_integer()) {
    m.offset = off->get<int64_t>();
  }
  hit.text = std::move(*text);
  return m;
}

}  // namespace internal

namespace {

// HitCheck answers a hit only from the workspace itself. rg walks the tree
// and then opens each file it found by its name, following whatever the
// name leads through by then: a folder swapped for a link to elsewhere in
// between has it read, and report, a file outside. So each hit's file is
// opened beneath the workspace with no link followed, and the hit is
// answered only when that file holds rg's line where rg read it, with the
// text read from that descriptor. rg reports a file's hits one after
// another, so each file is resolved and opened once for all of them.
class HitCheck {
 public:
  explicit HitCheck(const std::string& root) : root_(root) {}

  // Confirm replaces m's text by the line as the workspace holds it, cut
  // for the answer; false when the workspace does not hold that line
  // there (the file is outside, gone, changed, or rg gave no offset).
  bool Confirm(internal::RgMatch& m) {
    if (!open_ || m.hit.path != path_) open(m.hit.path);
    if (!file_ || m.offset < 0) return false;
    std::string& want = m.hit.text;
    if (::lseek(file_->fd(), static_cast<off_t>(m.offset), SEEK_SET) != static_cast<off_t>(m.offset)) return false;
    // One byte past the line tells a last line without a break from the
    // start of a longer one.
    auto got = workspace::ReadUpTo(file_->fd(), path_, want.size());
    if (!got) return false;
    const bool same = want.ends_with('\n') ? std::string_view(*got).substr(0, want.size()) == want : *got == want;
    if (!same) return false;
    got->resize(want.size());
    while (!got->empty() && got->back() == '\n') got->pop_back();
    if (got->size() > kMaxHitText) got->resize(kMaxHitText);
    want = std::move(*got);
    return true;
  }

 private:
  void open(const std::string& path) {
    open_ = true;
    path_ = path;
    file_.reset();
    auto sp = workspace::ResolveSafe(root_, path);
    if (!sp) return;
    auto f = workspace::OpenRead(*sp);
    if (f && !f->IsDir()) file_ = std::move(*f);
  }

  const std::string& root_;
  bool open_ = false;
  std::string path_;
  std::optional<workspace::WorkspaceFile> file_;
};

}  // namespace

void Files::handleSearch(http::ResponseWriter& w, http::Request& r) {
  const auto query = r.Query();
  const std::string q = http::FirstValue(query, "q");
  std::vector<internal::SearchHit> hits;
  auto answer = [&] { http::WriteJSON(w, 200, hits); };
  if (core::TrimSpace(q).empty() || q.size() > kMaxQuery) return answer();

  platform::ProcessOptions opts;
  opts.argv = {"rg", "--json", "--max-count", "20", "--max-filesize", "1M", "-S"};
  if (http::FirstValue(query, "regex") != "1") opts.argv.push_back("-F");
  opts.argv.insert(opts.argv.end(), {"--", q, "."});
  opts.dir = common_.Root();
  opts.discardStderr = true;

  auto [ctx, cancel] = core::WithTimeout(r.ctx, std::chrono::seconds(5));
  std::string pending;
  bool stopped = false;
  HitCheck check(common_.Root());
  // Hits are taken as lines arrive; once 300 are in, or a line exceeds its
  // bound, rg is stopped rather than read to its end.
  auto sink = [&](std::string_view chunk) {
    if (stopped) return;
    pending.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto m = internal::parseRgLine(std::string_view(pending).substr(start, nl - start));
      if (m && check.Confirm(*m)) {
        hits.push_back(std::move(m->hit));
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
