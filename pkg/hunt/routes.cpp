// The mode's routes under /api/hunt. Every reply is JSON that no cache
// keeps: the state changes by the second.

#include <string>
#include <vector>

#include "pkg/core/gotext.h"
#include "pkg/core/json.h"
#include "pkg/hunt/controller.h"

namespace hunt {

namespace {

namespace http = platform::http;
using core::json::Json;

// Bodies are small; the undo body lists paths.
constexpr int64_t kSmallBody = 4096;
constexpr int64_t kUndoBody = 65536;
// The actor the routes record: the operator at the window.
constexpr std::string_view kRouteActor = "you";

struct StartBody {
  int64_t minutes = 0;
};
constexpr auto JsonFields(const StartBody*) {
  return std::make_tuple(core::json::Field("minutes", &StartBody::minutes));
}

struct StopBody {
  std::string reason;
};
constexpr auto JsonFields(const StopBody*) { return std::make_tuple(core::json::Field("reason", &StopBody::reason)); }

struct UndoBody {
  std::vector<std::string> restore;
};
constexpr auto JsonFields(const UndoBody*) { return std::make_tuple(core::json::Field("restore", &UndoBody::restore)); }

// Every answer of the mode's routes tells caches to keep nothing.
void writeJSON(http::ResponseWriter& w, int status, const Json& v) {
  http::WriteJSON(w, status, v, http::Caching::kNoStore);
}

void writeError(http::ResponseWriter& w, int status, std::string_view text) {
  http::WriteJSONError(w, status, text, http::Caching::kNoStore);
}

// A list that is null when empty, as the client reads "nothing restored".
Json pathsOrNull(const std::vector<std::string>& paths) {
  return paths.empty() ? Json(nullptr) : core::json::Encode(paths);
}

bool chunked(const http::Request& r) {
  for (const auto& v : r.header.Values("Transfer-Encoding")) {
    if (core::AsciiLower(v).find("chunked") != std::string::npos) return true;
  }
  return false;
}

// jsonBodyMax decodes the request's body into out, reading at most `limit`
// bytes of it; false when it answered the request itself (415, 400). A
// body declared empty leaves out as it is.
template <class T>
bool jsonBodyMax(http::ResponseWriter& w, http::Request& r, T& out, int64_t limit) {
  auto read = r.ReadBodyPrefix(static_cast<size_t>(std::max<int64_t>(limit, 0)));
  if (r.body.empty() && !chunked(r)) return true;
  std::string ct = r.header.Get("Content-Type");
  if (ct != "application/json" && !ct.starts_with("application/json;")) {
    writeError(w, 415, "JSON only");
    return false;
  }
  // Only the first `limit` bytes are ever read: a value that does not end
  // within them fails, whatever follows it is not looked at.
  std::string_view text(r.body);
  if (limit < 0) limit = 0;
  if (text.size() > static_cast<size_t>(limit)) text = text.substr(0, static_cast<size_t>(limit));
  auto j = core::json::ParseFirst(text);
  if (!read || !j || !core::json::Decode(*j, out)) {
    writeError(w, 400, "bad JSON");
    return false;
  }
  return true;
}

}  // namespace

void Controller::Register(platform::http::ServeMux& mux) {
  mux.Handle("GET /api/hunt",
             [this](http::ResponseWriter& w, http::Request&) { writeJSON(w, 200, core::json::Encode(State())); });

  mux.Handle("POST /api/hunt/start", [this](http::ResponseWriter& w, http::Request& r) {
    StartBody body;
    if (!jsonBodyMax(w, r, body, kSmallBody)) return;
    auto st = Start(body.minutes == 0 ? kDefaultMinutes : body.minutes, kRouteActor);
    if (!st) {
      writeError(w, core::Is(st.error(), ErrDuration) ? 400 : 409, st.error().Text());
      return;
    }
    writeJSON(w, 200, core::json::Encode(*st));
  });

  mux.Handle("POST /api/hunt/stop", [this](http::ResponseWriter& w, http::Request& r) {
    StopBody body;
    if (!jsonBodyMax(w, r, body, kSmallBody)) return;
    std::string reason = body.reason == "app_closed" || body.reason == "project" ? body.reason : "stopped";
    writeJSON(w, 200, core::json::Encode(End(reason).first));
  });

  mux.Handle("POST /api/hunt/keep", [this](http::ResponseWriter& w, http::Request&) {
    auto st = Keep(kRouteActor);
    if (!st) {
      writeError(w, 409, st.error().Text());
      return;
    }
    writeJSON(w, 200, core::json::Encode(*st));
  });

  mux.Handle("POST /api/hunt/undo", [this](http::ResponseWriter& w, http::Request& r) {
    UndoBody body;
    if (!jsonBodyMax(w, r, body, kUndoBody)) return;
    UndoResult res = Undo(kRouteActor, body.restore);
    Json obj = Json::object();
    if (res.error) {
      obj["error"] = res.error->Text();
      obj["restored"] = pathsOrNull(res.restored);
      writeJSON(w, 409, obj);
      return;
    }
    obj["restored"] = pathsOrNull(res.restored);
    obj["state"] = core::json::Encode(res.state);
    writeJSON(w, 200, obj);
  });
}

}  // namespace hunt
