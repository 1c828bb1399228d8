// The gateway's local routes under /api/qarvo, behind the API's bearer
// check. Every answer is JSON that no cache keeps.

#include <stop_token>

#include "pkg/core/json.h"
#include "pkg/qarvo/service.h"

namespace qarvo {

namespace {

namespace http = platform::http;
using core::json::Json;
using namespace std::chrono_literals;

constexpr size_t kIssueBody = 4096;
constexpr auto kIssueTimeout = 45s;
constexpr auto kEventsTimeout = 20s;
constexpr int kEventsLimit = 20;

struct IssueBody {
  int64_t revision = 0;
  std::string sha;
};
constexpr auto JsonFields(const IssueBody*) {
  return std::make_tuple(core::json::Field("revision", &IssueBody::revision),
                         core::json::Field("sha", &IssueBody::sha));
}

// Every answer of the gateway's routes tells caches to keep nothing.
void writeJSON(http::ResponseWriter& w, int status, const Json& v) {
  http::WriteJSON(w, status, v, http::Caching::kNoStore);
}

void writeError(http::ResponseWriter& w, int status, std::string_view text) {
  http::WriteJSONError(w, status, text, http::Caching::kNoStore);
}

// boundCtx is the request's ctx, limited to `limit`, that also ends as
// soon as the server begins to stop or the service closes, so that no
// retry wait outlives the program's stop.
struct BoundCtx {
  core::Context ctx;
  core::CancelFunc cancel;
  std::stop_callback<core::CancelFunc> onShutdown;
  std::stop_callback<core::CancelFunc> onClose;
  BoundCtx(std::pair<core::Context, core::CancelFunc> p, const core::Context& shutdown, const core::Context& stop)
      : ctx(std::move(p.first)),
        cancel(std::move(p.second)),
        onShutdown(shutdown.StopToken(), cancel),
        onClose(stop.StopToken(), cancel) {}
  ~BoundCtx() { cancel(); }
};

}  // namespace

void Service::Register(http::ServeMux& mux) {
  mux.Handle("GET /api/qarvo",
             [this](http::ResponseWriter& w, http::Request&) { writeJSON(w, 200, EncodeSnapshot(Snapshot())); });
  mux.Handle("POST /api/qarvo/refresh", [this](http::ResponseWriter& w, http::Request& r) {
    if (!cfg_.Client) return writeError(w, 404, "QARVO is off");
    BoundCtx bound(core::WithCancel(r.ctx), r.shutdown, stopCtx_);
    CheckHealth(bound.ctx);
    writeJSON(w, 200, EncodeSnapshot(Snapshot()));
  });
  mux.Handle("POST /api/qarvo/goeps/{id}/issue",
             [this](http::ResponseWriter& w, http::Request& r) { serveIssue(w, r); });
  mux.Handle("GET /api/qarvo/goeps/{id}/events",
             [this](http::ResponseWriter& w, http::Request& r) { serveEvents(w, r); });
}

void Service::serveIssue(http::ResponseWriter& w, http::Request& r) {
  if (!cfg_.Client) return writeError(w, 404, "QARVO is off");
  if (!r.header.Get("Content-Type").starts_with("application/json")) return writeError(w, 415, "JSON only");
  // Only the first 4096 bytes are read: a first value that does not end
  // within them is bad JSON, whatever follows it is never looked at.
  if (!r.ReadBodyPrefix(kIssueBody)) return writeError(w, 400, "bad JSON");
  auto body = core::json::Unmarshal<IssueBody>(r.body);
  if (!body) return writeError(w, 400, "bad JSON");

  BoundCtx bound(core::WithTimeout(r.ctx, kIssueTimeout), r.shutdown, stopCtx_);
  auto rec = IssueGoep(bound.ctx, r.PathValue("id"), body->revision, body->sha);
  if (!rec) {
    if (core::Is(rec.error(), ErrPromptChanged)) return writeError(w, 409, rec.error().Text());
    return writeError(w, 400, rec.error().Text());
  }
  writeJSON(w, 200, EncodeIssue(*rec));
}

void Service::serveEvents(http::ResponseWriter& w, http::Request& r) {
  if (!cfg_.Client) return writeError(w, 404, "QARVO is off");
  std::string after = http::FirstValue(r.Query(), "after");
  BoundCtx bound(core::WithTimeout(r.ctx, kEventsTimeout), r.shutdown, stopCtx_);
  auto list = cfg_.Client->Events(bound.ctx, r.PathValue("id"), after, kEventsLimit);
  if (!list) {
    qarvo::Fail f;
    std::string text;
    if (const APIError* e = core::As<APIError>(list.error())) {
      Explanation ex = Explain(e->Code, e->Status);
      f = {.code = e->Code,
           .status = e->Status,
           .label = ex.label,
           .action = ex.action,
           .tone = ex.tone,
           .requestId = e->RequestID,
           .retry = false};
      text = ex.action;
    } else {
      f.code = "unreachable";
    }
    Json obj = Json::object();
    obj["error"] = text;
    obj["fail"] = EncodeFail(f);
    return writeJSON(w, 502, obj);
  }
  Json items = Json::array();
  for (const auto& item : list->items) {
    Json j = EncodeResource(item);
    j["supported"] = Supported(item);
    items.push_back(std::move(j));
  }
  Json obj = Json::object();
  obj["items"] = std::move(items);
  obj["nextCursor"] = list->next_cursor ? Json(*list->next_cursor) : Json(nullptr);
  writeJSON(w, 200, obj);
}

}  // namespace qarvo
