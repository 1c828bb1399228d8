#include "pkg/driver/vertex_client.h"

#include <chrono>

#include "pkg/core/gotext.h"

namespace driver::vertex {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAPIVersion = "v1beta1";
// The most of a refusal's body that is read, and of one streamed event.
constexpr size_t kMaxErrorBody = 64u << 10;
constexpr size_t kMaxEventBytes = 8u << 20;

bool segmentSafe(std::string_view s, bool allowColon) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || (allowColon && c == ':');
    if (!ok) return false;
  }
  return s != "." && s != "..";
}

std::string firstLineOf(std::string_view s) {
  s = core::TrimSpace(s);
  if (size_t nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  return std::string(core::TrimSpace(s.substr(0, 200)));
}

core::Error unreachable(const core::Error& cause) {
  // Keeps the cause's chain (a context's error stays findable) and marks
  // the failure as one of reaching the service.
  return core::WithDetail(cause.Text(), Unreachable{}, &cause);
}

}  // namespace

core::Result<std::string> BaseURLFor(const std::string& location, const std::string& override) {
  if (!override.empty()) {
    auto u = platform::http::ParseURL(override);
    if (!u) return core::Fail(core::WithPrefix(u.error(), std::string(kBaseURLEnv)));
    if (!(u->scheme == "https" || (u->scheme == "http" && platform::http::IsLoopbackHost(u->host)))) {
      return core::Failf("{} must be https, or http to a loopback address: {}", kBaseURLEnv, override);
    }
    std::string base = override;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  const std::string loc = location.empty() ? "global" : location;
  if (loc == "global") return std::string("https://aiplatform.googleapis.com");
  if (!segmentSafe(loc, false) || loc.find('.') != std::string::npos || loc.find('_') != std::string::npos) {
    return core::Failf("vertex ai: invalid location {}", core::Quote(loc));
  }
  return "https://" + loc + "-aiplatform.googleapis.com";
}

APIError ParseAPIError(int httpStatus, std::string_view body) {
  APIError out;
  out.code = httpStatus;
  auto j = core::json::Parse(body).value_or(core::json::Json());
  if (j.is_array() && !j.empty()) j = j.front();
  if (j.is_object() && j.contains("error") && j["error"].is_object()) {
    const auto& e = j["error"];
    if (auto c = e.find("code"); c != e.end() && c->is_number_integer()) out.code = c->get<int>();
    if (auto s = e.find("status"); s != e.end() && s->is_string()) out.status = s->get<std::string>();
    if (auto m = e.find("message"); m != e.end() && m->is_string()) out.message = m->get<std::string>();
    return out;
  }
  out.message = firstLineOf(body);
  if (out.message.empty()) out.message = fmt::format("HTTP {}", httpStatus);
  return out;
}

core::Error APIFailure(APIError e) {
  std::string text = e.status.empty() ? fmt::format("vertex ai: {}: {}", e.code, e.message)
                                      : fmt::format("vertex ai: {} {}: {}", e.code, e.status, e.message);
  return core::WithDetail(std::move(text), std::move(e));
}

core::Result<std::unique_ptr<VertexClient>> VertexClient::Create(Options opts) {
  if (opts.project.empty()) {
    return core::Failf("vertex ai: no Google Cloud project (set -gemini-project or GOOGLE_CLOUD_PROJECT)");
  }
  if (!segmentSafe(opts.project, true)) return core::Failf("vertex ai: invalid project {}", core::Quote(opts.project));
  if (opts.location.empty()) opts.location = "global";
  if (opts.baseURL.empty()) opts.baseURL = TRY(BaseURLFor(opts.location, ""));
  if (!segmentSafe(opts.location, false)) {
    return core::Failf("vertex ai: invalid location {}", core::Quote(opts.location));
  }
  if (!opts.tokens) return core::Failf("vertex ai: no credentials");
  if (!opts.http) {
    platform::http::ClientOptions ho;
    ho.connectTimeout = 30s;
    opts.http = std::make_shared<const platform::http::Client>(ho);
  }
  return std::unique_ptr<VertexClient>(new VertexClient(std::move(opts)));
}

core::Result<platform::http::ClientRequest> VertexClient::newRequest(const core::Context& ctx, std::string method,
                                                                     std::string url) const {
  std::string token = TRY(opts_.tokens->Token(ctx));
  platform::http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.header.Set("Authorization", "Bearer " + token);
  if (!opts_.quotaProject.empty()) req.header.Set("x-goog-user-project", opts_.quotaProject);
  return req;
}

core::Result<void> VertexClient::GetModel(const core::Context& ctx, const std::string& model) const {
  if (!segmentSafe(model, false)) return core::Fail(APIFailure({400, "INVALID_ARGUMENT", "invalid model id"}));
  auto req =
      TRY(newRequest(ctx, "GET", fmt::format("{}/{}/publishers/google/models/{}", opts_.baseURL, kAPIVersion, model)));
  req.maxBodyBytes = kMaxErrorBody * 16;
  auto resp = opts_.http->Do(ctx, req);
  if (!resp) return core::Fail(unreachable(resp.error()));
  if (resp->status >= 300) return core::Fail(APIFailure(ParseAPIError(resp->status, resp->body)));
  return {};
}

core::Result<void> VertexClient::StreamGenerate(
    const core::Context& ctx, const std::string& model, const std::vector<Content>& contents, const GenerateConfig& cfg,
    const std::function<bool(const GenerateContentResponse&)>& yield) const {
  if (!segmentSafe(model, false)) return core::Fail(APIFailure({400, "INVALID_ARGUMENT", "invalid model id"}));
  auto req = TRY(
      newRequest(ctx, "POST",
                 fmt::format("{}/{}/projects/{}/locations/{}/publishers/google/models/{}:streamGenerateContent?alt=sse",
                             opts_.baseURL, kAPIVersion, opts_.project, opts_.location, model)));
  req.header.Set("Content-Type", "application/json");
  req.body = core::json::ToWire(EncodeGenerateRequest(contents, cfg));

  int status = 0;
  std::string errBody;
  SSEDecoder sse(kMaxEventBytes);
  std::optional<core::Error> streamErr;  // an error event, or a response that does not decode
  bool consumerDone = false;
  auto onEvent = [&](std::string_view data) {
    auto parsed = core::json::Parse(data);
    if (!parsed) {
      streamErr = core::Errorf("vertex ai: a streamed response is not JSON");
      return false;
    }
    auto& j = *parsed;
    if (j.is_object() && j.contains("error")) {
      streamErr = APIFailure(ParseAPIError(500, data));
      return false;
    }
    auto r = DecodeGenerateResponse(j);
    if (!r) {
      streamErr = core::WithPrefix(r.error(), "vertex ai: bad streamed response");
      return false;
    }
    if (!yield(*r)) {
      consumerDone = true;
      return false;
    }
    return true;
  };
  platform::http::StreamCallbacks cb;
  cb.onResponse = [&](int s, const platform::http::Headers&) {
    status = s;
    return true;
  };
  cb.onData = [&](std::string_view chunk) {
    if (status >= 300) {
      if (errBody.size() < kMaxErrorBody) errBody.append(chunk.substr(0, kMaxErrorBody - errBody.size()));
      return true;
    }
    auto fed = sse.Feed(chunk, onEvent);
    if (!fed) {
      streamErr = core::WithPrefix(fed.error(), "vertex ai");
      return false;
    }
    return *fed;
  };
  auto resp = opts_.http->Stream(ctx, req, cb);
  if (streamErr) return core::Fail(*streamErr);
  if (consumerDone) return {};
  if (!resp) return core::Fail(unreachable(resp.error()));
  if (resp->status >= 300) return core::Fail(APIFailure(ParseAPIError(resp->status, errBody)));
  sse.Finish(onEvent);
  if (streamErr) return core::Fail(*streamErr);
  return {};
}

core::Result<bool> SSEDecoder::Feed(std::string_view chunk, const std::function<bool(std::string_view)>& onEvent) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(chunk);
      if (pending_.size() + data_.size() > maxEvent_) return core::Failf("event larger than {} bytes", maxEvent_);
      return true;
    }
    pending_.append(chunk.substr(0, nl));
    chunk.remove_prefix(nl + 1);
    std::string l = std::move(pending_);
    pending_.clear();
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!line(l, onEvent)) return false;
    if (data_.size() > maxEvent_) return core::Failf("event larger than {} bytes", maxEvent_);
  }
  return true;
}

bool SSEDecoder::Finish(const std::function<bool(std::string_view)>& onEvent) {
  if (!pending_.empty()) {
    std::string l = std::move(pending_);
    pending_.clear();
    if (!line(l, onEvent)) return false;
  }
  return line("", onEvent);
}

bool SSEDecoder::line(std::string_view l, const std::function<bool(std::string_view)>& onEvent) {
  if (l.empty()) {
    if (!hasData_) return true;
    std::string data = std::move(data_);
    data_.clear();
    hasData_ = false;
    return onEvent(data);
  }
  if (l.front() == ':') return true;
  std::string_view field = l;
  std::string_view value;
  if (size_t colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field != "data") return true;
  if (hasData_) data_ += '\n';
  data_.append(value);
  hasData_ = true;
  return true;
}

}  // namespace driver::vertex
