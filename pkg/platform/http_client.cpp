#include "pkg/platform/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace platform::http {

namespace {

using namespace std::chrono_literals;

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// opName is Go's spelling of the method in client errors: "Post", "Get".
std::string opName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out = lowerAscii(method);
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// redacted hides the password of a URL's user information.
std::string redacted(std::string_view raw) {
  size_t scheme = raw.find("://");
  if (scheme == std::string_view::npos) return std::string(raw);
  size_t start = scheme + 3;
  size_t end = raw.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = raw.size();
  std::string_view authority = raw.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, start + colon + 1));
  out += "xxxxx";
  out += raw.substr(start + at);
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Transfer is the state one exchange shares with libcurl's callbacks, all
// of which run on the caller's thread inside curl_multi_perform.
struct Transfer {
  const ClientRequest* req = nullptr;
  const ClientOptions* opts = nullptr;
  const StreamCallbacks* stream = nullptr;  // null: collect the body

  ClientResponse resp;
  int pendingStatus = 0;    // of the response whose header is being read
  bool headerDone = false;  // the final header has been read
  bool delivered = false;   // onResponse was called
  size_t received = 0;
  std::optional<core::Error> abortErr;  // why a callback ended the transfer
  std::string lastAddr;                 // "ip:port" of the latest connect attempt
};

bool deliverResponse(Transfer& t) {
  if (t.delivered) return true;
  t.delivered = true;
  t.resp.status = t.pendingStatus;
  if (t.stream != nullptr && t.stream->onResponse && !t.stream->onResponse(t.resp.status, t.resp.header)) {
    t.abortErr = ErrAborted;
    return false;
  }
  return true;
}

size_t onHeaderLine(char* data, size_t size, size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 100 Continue, for one): start over.
    t.resp.header = Headers();
    t.headerDone = false;
    size_t sp = line.find(' ');
    t.pendingStatus = 0;
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      int v = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
      }
      t.pendingStatus = v;
    }
    return len;
  }
  std::string_view trimmed = trimSpace(line);
  if (trimmed.empty()) {
    if (t.pendingStatus >= 200) t.headerDone = true;
    return len;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t.resp.header.Add(trimmed.substr(0, colon), std::string(trimSpace(trimmed.substr(colon + 1))));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (!deliverResponse(t)) return 0;  // a short count ends the transfer
  if (t.req->maxBodyBytes > 0 && t.received + len > t.req->maxBodyBytes) {
    t.abortErr = core::Wrapf(ErrBodyTooLarge, "response body larger than {} bytes", t.req->maxBodyBytes);
    return 0;
  }
  t.received += len;
  if (t.stream != nullptr) {
    if (t.stream->onData && !t.stream->onData(std::string_view(data, len))) {
      t.abortErr = ErrAborted;
      return 0;
    }
  } else {
    t.resp.body.append(data, len);
  }
  return len;
}

std::optional<std::pair<std::string, uint16_t>> addrOf(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) return std::nullopt;
    return std::make_pair(std::string(buf), ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) == nullptr) return std::nullopt;
    return std::make_pair(std::string(buf), ntohs(in6->sin6_port));
  }
  return std::nullopt;
}

std::string hostPort(const std::string& ip, uint16_t port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

// onOpenSocket sees every address before a socket exists: the place to
// refuse a destination without sending it a single packet.
curl_socket_t onOpenSocket(void* userp, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(userp);
  auto addr = addrOf(&address->addr);
  if (addr) t.lastAddr = hostPort(addr->first, addr->second);
  if (t.opts->dialCheck) {
    if (!addr) {
      t.abortErr = core::Error("dial: unsupported address family");
      return CURL_SOCKET_BAD;
    }
    if (auto refused = t.opts->dialCheck(addr->first, addr->second)) {
      t.abortErr = *refused;
      return CURL_SOCKET_BAD;
    }
  }
  // Close-on-exec: the program starts children, which must not inherit it.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// onPrereq re-checks the peer actually connected, before any request byte.
int onPrereq(void* userp, char* primaryIp, char* /*localIp*/, int primaryPort, int /*localPort*/) {
  auto& t = *static_cast<Transfer*>(userp);
  if (auto refused = t.opts->dialCheck(primaryIp, static_cast<uint16_t>(primaryPort))) {
    t.abortErr = *refused;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// describe turns a libcurl failure into Go's words for the same failure.
core::Error describe(CURLcode code, CURL* easy, const Transfer& t, const std::string& host, const char* errbuf) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return core::Errorf("dial tcp: lookup {}: no such host", host);
    case CURLE_COULDNT_CONNECT: {
      long osErrno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      std::string addr = t.lastAddr.empty() ? host : t.lastAddr;
      if (osErrno == ECONNREFUSED) return core::Errorf("dial tcp {}: connect: connection refused", addr);
      if (osErrno != 0)
        return core::Errorf("dial tcp {}: connect: {}", addr, lowerAscii(std::strerror(static_cast<int>(osErrno))));
      break;
    }
    case CURLE_OPERATION_TIMEDOUT:
      return core::Wrap(core::ErrDeadlineExceeded,
                        t.headerDone
                            ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                            : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    case CURLE_UNSUPPORTED_PROTOCOL: {
      char* scheme = nullptr;
      curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme);
      if (scheme != nullptr) return core::Errorf("unsupported protocol scheme \"{}\"", lowerAscii(scheme));
      break;
    }
    default:
      break;
  }
  if (errbuf != nullptr && errbuf[0] != '\0') return core::Error(std::string(errbuf));
  return core::Error(curl_easy_strerror(code));
}

core::Result<ClientResponse> run(const core::Context& ctx, const ClientOptions& opts, const ClientRequest& req,
                                 const StreamCallbacks* stream) {
  InitClientLibrary();
  const std::string op = opName(req.method);
  const std::string shown = redacted(req.url);
  auto fail = [&](core::Error cause) {
    std::string text = fmt::format("{} \"{}\": {}", op, shown, cause.Text());
    return core::Fail(core::Wrap(std::move(cause), std::move(text)));
  };
  if (auto err = ctx.Err()) return fail(*err);

  std::string host;
  bool loopback = false;
  if (auto u = ParseURL(req.url)) {
    host = u->host;
    loopback = IsLoopbackHost(u->host);
    if (u->scheme != "http" && u->scheme != "https") {
      return fail(core::Errorf("unsupported protocol scheme \"{}\"", u->scheme));
    }
  } else {
    return fail(core::Error(u.error().Text()));
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(core::Error("cannot initialise libcurl"));
  CURL* e = easy.get();

  Transfer t;
  t.req = &req;
  t.opts = &opts;
  t.stream = stream;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  if (opts.dialCheck) {
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  }
  // A proxy would hide the real destination from the check and would see
  // loopback traffic that never should leave the machine.
  if (opts.dialCheck || loopback) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (opts.timeout > 0ms) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  if (opts.connectTimeout > 0ms)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connectTimeout.count()));

  const std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (method != "GET" || !req.body.empty()) {
    // A body alone would turn the request into a POST.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (method == "POST" || !req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  }

  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [name, value] : req.header.All()) {
    // "Name;" is libcurl's way to send a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl's own defaults: removed unless the caller set them.
  for (const char* name : {"Accept", "Content-Type"}) {
    if (!req.header.Has(name)) append(std::string(name) + ":");
  }
  append("Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return fail(core::Error("cannot start the transfer"));
  // The context's eventfd is polled next to the transfer's sockets, so a
  // cancellation wakes the wait at once instead of at the next time-out.
  const int doneFd = ctx.DoneFd();
  std::optional<core::Error> multiErr;
  for (;;) {
    if (ctx.Done()) break;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      multiErr = core::Error(curl_multi_strerror(mc));
      break;
    }
    if (running == 0) break;
    curl_waitfd extra{doneFd, CURL_WAIT_POLLIN, 0};
    mc = curl_multi_poll(multi.get(), doneFd >= 0 ? &extra : nullptr, doneFd >= 0 ? 1u : 0u, 1000, nullptr);
    if (mc != CURLM_OK) {
      multiErr = core::Error(curl_multi_strerror(mc));
      break;
    }
  }
  std::optional<CURLcode> result;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), e);

  if (auto err = ctx.Err()) return fail(*err);
  if (multiErr) return fail(*multiErr);
  if (!result) return fail(core::Error("transfer ended without a result"));
  if (t.abortErr) return fail(*t.abortErr);
  if (*result != CURLE_OK) return fail(describe(*result, e, t, host, errbuf));
  if (!deliverResponse(t)) return fail(*t.abortErr);
  return std::move(t.resp);
}

}  // namespace

void InitClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

core::Result<URL> ParseURL(std::string_view raw) {
  InitClientLibrary();
  auto failParse = [&](std::string_view why) { return core::Failf("parse \"{}\": {}", redacted(raw), why); };
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return failParse("out of memory");
  std::string text(raw);
  if (text.find('\0') != std::string::npos) return failParse("invalid control character in URL");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return failParse(lowerAscii(curl_url_strerror(rc)));
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), which, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  URL out;
  out.scheme = lowerAscii(part(CURLUPART_SCHEME).value_or(""));
  out.host = part(CURLUPART_HOST).value_or("");
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.port = part(CURLUPART_PORT).value_or("");
  out.path = part(CURLUPART_PATH).value_or("/");
  if (out.scheme.empty()) return failParse("missing protocol scheme");
  if (out.host.empty()) return failParse("missing host");
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = lowerAscii(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)) { InitClientLibrary(); }

core::Result<ClientResponse> Client::Do(const core::Context& ctx, const ClientRequest& req) const {
  return run(ctx, opts_, req, nullptr);
}

core::Result<ClientResponse> Client::Stream(const core::Context& ctx, const ClientRequest& req,
                                            const StreamCallbacks& cb) const {
  return run(ctx, opts_, req, &cb);
}

}  // namespace platform::http
