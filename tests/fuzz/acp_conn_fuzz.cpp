// An ACP agent's output as the connection reads it: lines of JSON-RPC
// requests, answers and notifications, session updates decoded as the
// driver decodes them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "pkg/acp/conn.h"
#include "pkg/acp/records.h"
#include "tests/fuzz/fuzz.h"

namespace {

class Decoder : public acp::Handler {
 public:
  void HandleNotification(const core::Context&, const std::string& method, const acp::Json& params) override {
    if (method == "session/update") (void)acp::DecodeSessionNotification(params);
  }
  acp::HandlerResult HandleRequest(const core::Context&, const std::string&, const acp::Json&) override {
    return std::optional<acp::Json>{};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  if (text.size() > 60000) return 0;  // all of it fits in the pipe at once
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
  int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out < 0) std::abort();
  if (::write(in[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(in[1]);
  Decoder handler;
  {
    acp::Conn conn(in[0], out, &handler);
    conn.Start(core::Context::Background());
    // The connection closes itself at the end of its input.
    while (!conn.Closed()) std::this_thread::yield();
  }
  ::close(in[0]);
  ::close(out);
  return 0;
}
