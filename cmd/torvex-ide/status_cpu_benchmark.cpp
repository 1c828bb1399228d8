// CPU per GET /api/status of the real program, against a minimal Node
// server answering the same body (bench_status_server.mjs) in the same run.
//
// BM_StatusCpu/<connections>: that many kept-alive loopback connections,
// each a thread sending a request and reading its answer in turn, until
// kRequests answers came back. The CPU time is the server process's own
// (user + system, all its threads, from /proc/<pid>/stat), not ours.
// Counters: cpu_us_per_req (ours), node_us_per_req, x_node (ours over
// Node's), the requests per second of each, and the worst 99th percentile
// of an exchange's time over the runs, of each.
//
// Run by hand: needs node on PATH.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/testing/temp_dir.h"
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
  if (at == std::string::npos || at > headEnd) return std::nullopt;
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

Child startOurs(const core::testing::TempDir& dir) {
  Child c;
  platform::ProcessOptions opts;
  opts.argv = {TORVEX_IDE_BIN, "-port", "0", "-no-open", "-workspace", dir.path(), "-token-file", dir / "token"};
  opts.env = std::vector<std::string>{"HOME=" + dir.path(), "XDG_CONFIG_HOME=" + (dir / "config"), "PATH=/usr/bin:/bin"};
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

void BM_StatusCpu(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  core::testing::TempDir dir("torvex-status-bench");
  Child ours = startOurs(dir);
  if (ours.port == 0) {
    state.SkipWithError("torvex-ide did not start");
    return;
  }
  std::ifstream tokenFile(dir / "token");
  std::string token;
  std::getline(tokenFile, token);
  std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  // The reference answers what ours answers.
  std::string body;
  {
    core::UniqueFd fd = platform::testing::DialLoopback(ours.port);
    std::string in;
    auto b = exchange(fd.get(), request, in);
    fd.reset();
    if (!b || b->find("\"ok\":true") == std::string::npos) {
      state.SkipWithError("GET /api/status failed");
      return;
    }
    body = *b;
  }
  Child node = startNode(body);
  if (node.port == 0) {
    state.SkipWithError("the Node server did not start");
    return;
  }
  // Warm both up: threads, caches, the JIT.
  (void)load(ours.proc->Pid(), ours.port, request, connections);
  (void)load(node.proc->Pid(), node.port, request, connections);

  Load sumOurs, sumNode;
  for (auto _ : state) {
    Load a = load(ours.proc->Pid(), ours.port, request, connections);
    Load b = load(node.proc->Pid(), node.port, request, connections);
    if (!a.ok || !b.ok) {
      state.SkipWithError("a connection failed");
      return;
    }
    sumOurs.seconds += a.seconds, sumOurs.cpu += a.cpu, sumOurs.p99ms = std::max(sumOurs.p99ms, a.p99ms);
    sumNode.seconds += b.seconds, sumNode.cpu += b.cpu, sumNode.p99ms = std::max(sumNode.p99ms, b.p99ms);
    state.SetIterationTime(a.seconds);
  }
  double requests = static_cast<double>(kRequests) * static_cast<double>(state.iterations());
  state.counters["cpu_us_per_req"] = sumOurs.cpu * 1e6 / requests;
  state.counters["node_us_per_req"] = sumNode.cpu * 1e6 / requests;
  state.counters["x_node"] = sumOurs.cpu / sumNode.cpu;
  state.counters["req_per_s"] = requests / sumOurs.seconds;
  state.counters["node_req_per_s"] = requests / sumNode.seconds;
  // The worst of the runs' 99th percentiles.
  state.counters["p99_ms"] = sumOurs.p99ms;
  state.counters["node_p99_ms"] = sumNode.p99ms;
}
BENCHMARK(BM_StatusCpu)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
