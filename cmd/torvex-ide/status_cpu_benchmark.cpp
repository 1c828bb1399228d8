// CPU per GET /api/status of the real program, against a minimal Node
// server answering the same body (bench_status_server.mjs) in the same run.
//
// BM_StatusCpu/<connections>: that many kept-alive loopback connections,
// each a thread sending a request and reading its answer in turn, until
// kRequests answers came back. The CPU time is the server process's own
// (user + system, all its threads, from /proc/<pid>/stat), not ours.
// Counters: cpu_us_per_req (ours), node_us_per_req, x_node (ours over
// Node's), the requests per second of each, and the 99th percentile of an
// exchange's time, of each; every figure is the median over the runs, so
// that a run disturbed by other work on the machine does not decide it.
// With TORVEX_BENCH_BASELINE naming another torvex-ide binary (an older
// build), that one is measured in the same interleaving too: base_us_per_req,
// base_p99_ms and x_base (ours over it).
//
// BM_NewestMessages, BM_ListBots: the time of one answer that grows with
// the store (the newest 100 of a thread of 10,000 messages; a list of 1,000
// bots) on one kept-alive connection, against the Node server answering the
// same bytes, in interleaved batches; BM_DiffRoute: one POST /api/diff of
// two 200,000-line texts with 10% of the lines changed against one
// `git diff --no-index` process over the same two files, interleaved.
// Counters: ours_us and node_us or git_ms (medians) and x_node or x_git.
//
// Run by hand: needs node and git on PATH.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/core/testing/temp_dir.h"
#include "pkg/planner/testing/source_texts.h"
#include "pkg/platform/process.h"
#include "pkg/platform/testing/http_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kRequests = 40000;

// cpuSeconds is the user and system time of process pid so far.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int k = 3; k <= 15 && rest >> field; ++k) {
    if (k == 14) utime = std::stod(field);
    if (k == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// readLine reads fd until a line holding `needle` comes; the line, or "".
std::string readLine(int fd, std::string_view needle, std::string& seen) {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    size_t at = seen.find(needle);
    if (at != std::string::npos) {
      size_t end = seen.find('\n', at);
      if (end != std::string::npos) return seen.substr(at, end - at);
    }
    if (Clock::now() > deadline) return "";
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    seen.append(buf, static_cast<size_t>(n));
  }
}

// readChunked reads a chunked body whose head ends at headEnd; the body,
// or nullopt when the connection failed.
std::optional<std::string> readChunked(int fd, std::string& in, size_t headEnd) {
  size_t at = headEnd + 4;
  std::string body;
  auto fill = [&](size_t need) {
    while (in.size() < need) {
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  for (;;) {
    size_t eol;
    while ((eol = in.find("\r\n", at)) == std::string::npos) {
      if (!fill(in.size() + 1)) return std::nullopt;
    }
    size_t size = 0;
    std::from_chars(in.data() + at, in.data() + eol, size, 16);
    if (!fill(eol + 2 + size + 2)) return std::nullopt;
    body.append(in, eol + 2, size);
    at = eol + 2 + size + 2;
    if (size == 0) break;
  }
  in.erase(0, at);
  return body;
}

// exchange sends one request on fd and reads one answer with a
// Content-Length; its body, or nullopt when the connection failed.
std::optional<std::string> exchange(int fd, std::string_view request, std::string& in) {
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return std::nullopt;
  size_t headEnd;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    char buf[16384];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<size_t>(n));
  }
  size_t length = 0;
  size_t at = in.find("Content-Length: ");
  if (at == std::string::npos || at > headEnd) at = in.find("content-length: ");
  if (at == std::string::npos || at > headEnd) return readChunked(fd, in, headEnd);
  std::from_chars(in.data() + at + 16, in.data() + headEnd, length);
  while (in.size() < headEnd + 4 + length) {
    char buf[16384];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<size_t>(n));
  }
  std::string body = in.substr(headEnd + 4, length);
  in.erase(0, headEnd + 4 + length);
  return body;
}

struct Load {
  double seconds = 0;
  double cpu = 0;
  double p99ms = 0;  // of the exchanges, from writing the request to the whole answer
  bool ok = false;
};

// load answers the wall and server CPU time of kRequests requests over
// `connections` connections.
Load load(pid_t server, uint16_t port, const std::string& request, int connections) {
  std::vector<core::UniqueFd> held;
  std::vector<int> fds;
  for (int k = 0; k < connections; ++k) {
    held.push_back(platform::testing::DialLoopback(port));
    fds.push_back(held.back().get());
  }
  std::atomic<int64_t> left{kRequests};
  std::atomic<bool> failed{false};
  std::vector<std::vector<double>> latencies(fds.size());
  Load out;
  double cpu0 = cpuSeconds(server);
  auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (size_t k = 0; k < fds.size(); ++k) {
      threads.emplace_back([&, k] {
        const int fd = fds[k];
        std::string in;
        while (left.fetch_sub(1) > 0) {
          auto sent = Clock::now();
          if (fd < 0 || !exchange(fd, request, in)) {
            failed = true;
            return;
          }
          latencies[k].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        }
      });
    }
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.cpu = cpuSeconds(server) - cpu0;
  out.ok = !failed;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (!all.empty()) {
    auto at = all.begin() + static_cast<ptrdiff_t>(static_cast<double>(all.size() - 1) * 0.99);
    std::nth_element(all.begin(), at, all.end());
    out.p99ms = *at;
  }
  return out;
}

// Child is a server process of the benchmark, its standard error drained
// so that its log never stalls it.
struct Child {
  std::unique_ptr<platform::Process> proc;
  uint16_t port = 0;
};

Child startOurs(const core::testing::TempDir& dir, std::vector<std::string> extra = {},
                const std::string& bin = TORVEX_IDE_BIN) {
  Child c;
  platform::ProcessOptions opts;
  opts.argv = {bin, "-port", "0", "-no-open", "-workspace", dir.path(), "-token-file", dir / "token"};
  opts.argv.insert(opts.argv.end(), extra.begin(), extra.end());
  opts.env =
      std::vector<std::string>{"HOME=" + dir.path(), "XDG_CONFIG_HOME=" + (dir / "config"), "PATH=/usr/bin:/bin"};
  auto p = platform::Process::Start(opts);
  if (!p) return c;
  c.proc = *std::move(p);
  std::string seen;
  std::string line = readLine(c.proc->StderrFd(), "Listening: http://127.0.0.1:", seen);
  if (line.empty()) return c;
  c.port = static_cast<uint16_t>(std::atoi(line.substr(line.rfind(':') + 1).c_str()));
  readLine(c.proc->StderrFd(), "Session token: ", seen);
  return c;
}

Child startNode(const std::string& body) {
  Child c;
  platform::ProcessOptions opts;
  opts.argv = {"node", TORVEX_STATUS_SERVER, body};
  opts.discardStderr = true;
  auto p = platform::Process::Start(opts);
  if (!p) return c;
  c.proc = *std::move(p);
  std::string seen;
  std::string line = readLine(c.proc->StdoutFd(), "", seen);
  c.port = static_cast<uint16_t>(std::atoi(line.c_str()));
  return c;
}

// medianOf is the median of field f over the runs.
template <class F>
double medianOf(const std::vector<Load>& runs, F f) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(f(r));
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// StatusServer is one server of the comparison, with the request it answers.
struct StatusServer {
  Child child;
  std::string request;
  std::vector<Load> runs;
};

// startStatus starts our server (bin) and reads its token; an empty child
// when it did not start.
StatusServer startStatus(const core::testing::TempDir& dir, const std::string& bin) {
  StatusServer s;
  s.child = startOurs(dir, {}, bin);
  if (s.child.port == 0) return s;
  std::ifstream tokenFile(dir / "token");
  std::string token;
  std::getline(tokenFile, token);
  s.request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.child.port) +
              "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  return s;
}

void BM_StatusCpu(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  core::testing::TempDir dir("torvex-status-bench");
  StatusServer ours = startStatus(dir, TORVEX_IDE_BIN);
  if (ours.child.port == 0) {
    state.SkipWithError("torvex-ide did not start");
    return;
  }
  // The reference answers what ours answers.
  std::string body;
  {
    core::UniqueFd fd = platform::testing::DialLoopback(ours.child.port);
    std::string in;
    auto b = exchange(fd.get(), ours.request, in);
    fd.reset();
    if (!b || b->find("\"ok\":true") == std::string::npos) {
      state.SkipWithError("GET /api/status failed");
      return;
    }
    body = *b;
  }
  std::vector<StatusServer*> servers{&ours};
  StatusServer node;
  node.child = startNode(body);
  node.request = ours.request;
  if (node.child.port == 0) {
    state.SkipWithError("the Node server did not start");
    return;
  }
  servers.push_back(&node);
  core::testing::TempDir baseDir("torvex-status-bench-base");
  StatusServer base;
  if (const char* bin = std::getenv("TORVEX_BENCH_BASELINE"); bin && *bin) {
    base = startStatus(baseDir, bin);
    if (base.child.port == 0) {
      state.SkipWithError("the baseline torvex-ide did not start");
      return;
    }
    servers.push_back(&base);
  }
  // Warm them up: threads, caches, the JIT.
  for (auto* s : servers) (void)load(s->child.proc->Pid(), s->child.port, s->request, connections);

  for (auto _ : state) {
    for (auto* s : servers) {
      Load l = load(s->child.proc->Pid(), s->child.port, s->request, connections);
      if (!l.ok) {
        state.SkipWithError("a connection failed");
        return;
      }
      s->runs.push_back(l);
    }
    state.SetIterationTime(ours.runs.back().seconds);
  }
  auto perReq = [](const Load& l) { return l.cpu * 1e6 / static_cast<double>(kRequests); };
  auto rate = [](const Load& l) { return static_cast<double>(kRequests) / l.seconds; };
  auto p99 = [](const Load& l) { return l.p99ms; };
  state.counters["cpu_us_per_req"] = medianOf(ours.runs, perReq);
  state.counters["node_us_per_req"] = medianOf(node.runs, perReq);
  state.counters["x_node"] = medianOf(ours.runs, perReq) / medianOf(node.runs, perReq);
  state.counters["req_per_s"] = medianOf(ours.runs, rate);
  state.counters["node_req_per_s"] = medianOf(node.runs, rate);
  state.counters["p99_ms"] = medianOf(ours.runs, p99);
  state.counters["node_p99_ms"] = medianOf(node.runs, p99);
  if (!base.runs.empty()) {
    state.counters["base_us_per_req"] = medianOf(base.runs, perReq);
    state.counters["base_p99_ms"] = medianOf(base.runs, p99);
    state.counters["x_base"] = medianOf(ours.runs, perReq) / medianOf(base.runs, perReq);
  }
}
BENCHMARK(BM_StatusCpu)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// request is an HTTP/1.1 request to the server on port with the token and,
// when given, a JSON body.
std::string request(uint16_t port, std::string_view method, std::string_view target, const std::string& token,
                    std::string_view body = {}) {
  std::string r = std::string(method) + " " + std::string(target) +
                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
                  "\r\n";
  if (!body.empty()) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r.append(body);
  return r;
}

// Program is our server with its token and one kept-alive connection.
struct Program {
  core::testing::TempDir dir{"torvex-api-bench"};
  Child child;
  std::string token;
  core::UniqueFd fd;
  std::string in;

  bool Start(std::vector<std::string> extra = {}) {
    child = startOurs(dir, std::move(extra));
    if (child.port == 0) return false;
    std::ifstream tokenFile(dir / "token");
    std::getline(tokenFile, token);
    fd = platform::testing::DialLoopback(child.port);
    return fd.get() >= 0;
  }
  std::optional<std::string> Do(std::string_view method, std::string_view target, std::string_view body = {}) {
    return exchange(fd.get(), request(child.port, method, target, token, body), in);
  }
};

// NodeServer is the Node server answering `body` (kept in a file: argument
// lists are short) with one kept-alive connection.
struct NodeServer {
  core::testing::TempDir dir{"torvex-api-bench-node"};
  Child child;
  core::UniqueFd fd;
  std::string in;

  bool Start(const std::string& body) {
    std::ofstream(dir / "body", std::ios::binary) << body;
    child = startNode("@" + (dir / "body"));
    if (child.port == 0) return false;
    fd = platform::testing::DialLoopback(child.port);
    return fd.get() >= 0;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// compareWithNode times batches of `perBatch` requests of ours and of Node
// serving the same answer, in turn, and sets the counters.
void compareWithNode(benchmark::State& state, Program& ours, const std::string& req, int perBatch) {
  auto body = exchange(ours.fd.get(), req, ours.in);
  if (!body) return state.SkipWithError("our answer failed");
  NodeServer node;
  if (!node.Start(*body)) return state.SkipWithError("the Node server did not start");
  std::string nodeReq = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto batch = [&](int fd, std::string& in, const std::string& r) -> double {
    auto start = Clock::now();
    for (int k = 0; k < perBatch; ++k) {
      auto b = exchange(fd, r, in);
      if (!b || b->size() != body->size()) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / perBatch;
  };
  (void)batch(ours.fd.get(), ours.in, req);  // warm both up: caches, the JIT
  (void)batch(node.fd.get(), node.in, nodeReq);
  std::vector<double> mine, theirs;
  for (auto _ : state) {
    double x = batch(ours.fd.get(), ours.in, req);
    double y = batch(node.fd.get(), node.in, nodeReq);
    if (x < 0 || y < 0) return state.SkipWithError("an answer failed or differed in size");
    mine.push_back(x);
    theirs.push_back(y);
    state.SetIterationTime(x);
  }
  state.counters["body_kb"] = static_cast<double>(body->size()) / 1024;
  state.counters["ours_us"] = median(mine) * 1e6;
  state.counters["node_us"] = median(theirs) * 1e6;
  state.counters["x_node"] = median(mine) / median(theirs);
}

void BM_NewestMessages(benchmark::State& state) {
  Program ours;
  if (!ours.Start({"-driver", "echo"})) return state.SkipWithError("torvex-ide did not start");
  const std::string path = "/api/threads/th_ide_main/messages";
  for (int k = 0; k < 10000; ++k) {
    std::string body = R"({"threadId":"th_ide_main","content":"message )" + std::to_string(k) +
                       R"( with \"quotes\", <markup> & a caf\u00e9"})";
    if (!ours.Do("POST", "/api/bots/bot_torvex_ide/messages", body)) return state.SkipWithError("a post failed");
  }
  // The echo replies come from turns of their own: wait until the thread
  // stops changing, so that both servers answer the same bytes.
  std::optional<std::string> last;
  for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
    auto now = ours.Do("GET", path);
    if (!now) return state.SkipWithError("reading the messages failed");
    if (last && *last == *now) break;
    last = now;
  }
  compareWithNode(state, ours, request(ours.child.port, "GET", path, ours.token), 200);
}
BENCHMARK(BM_NewestMessages)->Iterations(15)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ListBots(benchmark::State& state) {
  Program ours;
  if (!ours.Start()) return state.SkipWithError("torvex-ide did not start");
  for (int k = 1; k < 1000; ++k) {  // and the default bot
    std::string body = R"({"name":"Bot )" + std::to_string(k) +
                       R"(","description":"Reviews <pull requests> & keeps notes","systemPrompt":"You are a careful )"
                       R"(engineer.\nPrefer small changes; explain \"why\" in one line. Na\u00efve is fine.",)"
                       R"("cwd":"/work/project","approvalMode":"manual","approvalTimeout":120})";
    if (!ours.Do("POST", "/api/bots", body)) return state.SkipWithError("a post failed");
  }
  compareWithNode(state, ours, request(ours.child.port, "GET", "/api/bots", ours.token), 50);
}
BENCHMARK(BM_ListBots)->Iterations(15)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_DiffRoute(benchmark::State& state) {
  auto [a, b] = planner::testing::ChangedPair(200000, 100);
  Program ours;
  if (!ours.Start()) return state.SkipWithError("torvex-ide did not start");
  std::ofstream(ours.dir / "old", std::ios::binary) << a;
  std::ofstream(ours.dir / "new", std::ios::binary) << b;
  std::string body =
      "{\"path\":\"new\",\"oldText\":" + core::json::Marshal(a) + ",\"newText\":" + core::json::Marshal(b) + "}";
  std::string req = request(ours.child.port, "POST", "/api/diff", ours.token, body);
  platform::ProcessOptions git;
  git.argv = {"git", "diff", "--no-index", "--no-color", "--no-ext-diff", ours.dir / "old", ours.dir / "new"};
  git.discardStderr = true;
  size_t answerBytes = 0;
  std::vector<double> mine, theirs;
  for (auto _ : state) {
    auto start = Clock::now();
    auto answer = exchange(ours.fd.get(), req, ours.in);
    auto mid = Clock::now();
    auto run = platform::Run(core::Context::Background(), git, [](std::string_view) {}, {});
    auto end = Clock::now();
    if (!answer || answer->find("\"unifiedDiff\"") == std::string::npos)
      return state.SkipWithError("the diff route failed");
    if (!run || !run->exited || run->code != 1)
      return state.SkipWithError("git diff --no-index did not report a difference");
    answerBytes = answer->size();
    mine.push_back(std::chrono::duration<double>(mid - start).count());
    theirs.push_back(std::chrono::duration<double>(end - mid).count());
    state.SetIterationTime(mine.back());
  }
  state.counters["answer_kb"] = static_cast<double>(answerBytes) / 1024;
  state.counters["ours_ms"] = median(mine) * 1000;
  state.counters["git_ms"] = median(theirs) * 1000;
  state.counters["x_git"] = median(mine) / median(theirs);
}
BENCHMARK(BM_DiffRoute)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
