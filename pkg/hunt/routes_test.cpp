/*
 * Drives the mode's HTTP routes end to end. The fixture registers one Controller on a mux behind a
 * local test server, `request` builds the raw HTTP text, and `send` passes it over a fresh
 * connection and fills a Response. The controller keeps its state between the calls of one test,
 * so their order matters: start, stop, then keep or undo. A batch left undecided makes the next
 * start fail with 409.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/approvals/broker.h"
#include "pkg/hunt/controller.h"
#include "pkg/hunt/testing/hunt_testing.h"
#include "pkg/platform/http.h"
#include "pkg/platform/router.h"
#include "pkg/platform/testing/http_test_client.h"

namespace hunt {
namespace {

using namespace hunt::testing;
using core::json::Json;
using ::testing::HasSubstr;

// Holds one parsed answer. `json` marks the test as failed on a body that does not parse and gives
// an empty Json, so the checks after it still run.
struct Response {
  int status = 0;
  platform::http::Headers headers;
  std::string body;
  std::string header(const std::string& name) const { return headers.Get(name); }
  Json json() const {
    auto j = core::json::ParseFirst(body);
    EXPECT_TRUE(j.has_value()) << body;
    return j.value_or(Json());
  }
};

// send writes one raw request and reads its answer (one without a body when
// head is set), so the test sees exactly what went over the wire.
Response send(uint16_t port, const std::string& raw, bool head) {
  // The status stays 0 when sending or reading fails, so a caller's status check fails as well.
  Response r;
  platform::testing::RawConn conn(port, kPatience);
  if (!conn.Send(raw)) {
    ADD_FAILURE() << "send failed";
    return r;
  }
  // An answer to HEAD may announce a Content-Length with no body behind it; without the flag the
  // reader would wait for bytes that never come.
  auto got = conn.Read(head);
  if (!got) {
    ADD_FAILURE() << "no response: " << conn.pending();
    return r;
  }
  r.status = got->status;
  r.headers = std::move(got->header);
  r.body = std::move(got->body);
  return r;
}

// An empty contentType leaves the header out altogether, which is how the tests send a body of no
// declared type. Content-Length is sent even for an empty body, as 0, and `Connection: close`
// gives each call a connection of its own.
std::string request(std::string_view method, std::string_view path, std::string_view body,
                    std::string_view contentType = "application/json") {
  std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", method, path);
  if (!contentType.empty()) raw += fmt::format("Content-Type: {}\r\n", contentType);
  raw += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  raw += body;
  return raw;
}

// Members are destroyed in reverse order, so server_, declared last, goes before the controller
// and the mux that its handler reaches through `this`.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Undo's test relies on this exact text: it registers an edit of this file and later expects
    // the same ten bytes back.
    WriteFile(ws_ / "src/app.txt", "0123456789");
    Config c;
    c.Root = ws_.path();
    c.Project = "proj";
    // The state file sits in a second temporary folder, so saving it changes nothing under Root.
    c.StatePath = settings_ / "state.json";
    c.Unit = 10s;
    ctl_ = Controller::New(c);
    ctl_->Register(mux_);
    server_ = std::make_unique<platform::testing::TestServer>(
        [this](platform::http::ResponseWriter& w, platform::http::Request& r) { mux_.ServeHTTP(w, r); },
        platform::http::ServerOptions{}, std::chrono::seconds(5));
  }

  Response call(std::string_view method, std::string_view path, std::string_view body = "",
                std::string_view contentType = "application/json") {
    return send(server_->Port(), request(method, path, body, contentType), method == "HEAD");
  }
  // Every reply of the mode is JSON that no cache keeps.
  static void expectJSON(const Response& r) {
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_TRUE(r.body.ends_with("}\n")) << r.body;
  }

  TempDir ws_;
  TempDir settings_;
  platform::http::ServeMux mux_;
  std::unique_ptr<Controller> ctl_;
  std::unique_ptr<platform::testing::TestServer> server_;
};

// Walks one controller through two whole batches, the first undone and the second kept. Each row
// depends on the rows before it, so adding or moving one changes what the later rows should
// expect.
TEST_F(RoutesTest, TheLifecycleOverHTTP) {
  struct Step {
    std::string method;
    std::string path;
    std::string body;
    std::string contentType;
    int status;
    std::string want;  // a fragment of the body
  };
  // The refusals also show which check comes first. Starting with 45 minutes while the mode is on
  // gives 400 and not 409, so the duration is judged before the running mode. A plain text body to
  // keep gives 409 and not 415. A second stop is no error: it answers 200 again, with the recap
  // still on.
  const Step steps[] = {
      {"GET", "/api/hunt", "", "", 200, R"("on":false)"},
      {"POST", "/api/hunt/undo", "", "", 409, R"({"error":"no Honey Torvex batch to decide","restored":null})"},
      {"POST", "/api/hunt/start", "{}", "application/json", 200, R"("minutes":30)"},
      {"POST", "/api/hunt/start", "", "", 409, R"({"error":"Honey Torvex Mode is already on"})"},
      {"POST", "/api/hunt/start", R"({"minutes":45})", "application/json", 400,
       R"({"error":"duration must be 15, 30, 60 or 120 minutes"})"},
      {"GET", "/api/hunt", "", "", 200, R"("remainingMs":)"},
      {"POST", "/api/hunt/keep", "not even JSON", "text/plain", 409,
       R"({"error":"Honey Torvex Mode is still on; stop it first"})"},
      {"POST", "/api/hunt/undo", "", "", 409,
       R"({"error":"Honey Torvex Mode is still on; stop it first","restored":null})"},
      {"POST", "/api/hunt/stop", R"({"reason":"time"})", "application/json", 200, R"("reason":"stopped")"},
      {"POST", "/api/hunt/stop", "", "", 200, R"("recap":true)"},
      {"POST", "/api/hunt/start", "", "", 409,
       R"js({"error":"decide the last Honey Torvex batch first (Undo this batch or Keep)"})js"},
      {"POST", "/api/hunt/undo", R"({"restore":[]})", "application/json", 200,
       R"({"restored":null,"state":{"on":false)"},
      {"GET", "/api/hunt", "", "", 200, R"("decision":"undone")"},
      {"POST", "/api/hunt/keep", "", "", 409, R"({"error":"no Honey Torvex batch to decide"})"},
      {"POST", "/api/hunt/start", R"({"minutes":15})", "application/json; charset=utf-8", 200, R"("minutes":15)"},
      {"POST", "/api/hunt/stop", R"({"reason":"app_closed"})", "application/json", 200, R"("reason":"app_closed")"},
      {"POST", "/api/hunt/keep", "", "", 200, R"("decision":"kept")"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.path + " " + s.body);
    Response r = call(s.method, s.path, s.body, s.contentType);
    EXPECT_EQ(r.status, s.status) << r.body;
    expectJSON(r);
    EXPECT_THAT(r.body, HasSubstr(s.want));
  }
}

// Only `app_closed` and `project` pass through as sent. Anything else, including an empty reason,
// a missing body or the same word in capitals, is recorded as `stopped`, so a client cannot claim
// that the time ran out.
TEST_F(RoutesTest, StopKeepsOnlyTheReasonsItKnows) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"reason":"app_closed"})", "app_closed"},
      {R"({"reason":"project"})", "project"},
      {R"({"reason":""})", "stopped"},
      {R"({"reason":"time"})", "stopped"},
      {R"({"reason":"APP_CLOSED"})", "stopped"},
      {"", "stopped"},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    // Each round ends with keep, because this start would get 409 while the previous batch is
    // undecided.
    ASSERT_EQ(call("POST", "/api/hunt/start").status, 200);
    Response r = call("POST", "/api/hunt/stop", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["batch"]["reason"], want);
    ASSERT_EQ(call("POST", "/api/hunt/keep").status, 200);
  }
}

TEST_F(RoutesTest, BodiesAreJSONWithinTheirLimit) {
  // This object is 21 + 4,096 + 2 = 4,119 bytes long and its closing brace is the last of them, so
  // a reader that stops at the limit sees an unfinished value.
  std::string padded = R"({"minutes":15,"pad":")" + std::string(4096, 'x') + R"("})";
  // At 5,014 bytes this body is longer than the padded one, yet its value is complete after 14
  // bytes and only spaces follow, so it is accepted.
  std::string fits = R"({"minutes":15})" + std::string(5000, ' ');
  struct Case {
    std::string name;
    std::string body;
    std::string contentType;
    int status;
    std::string want;
  };
  // The content type matters only when there is a body: an empty one passes as text/plain and gets
  // the default of 30 minutes. `null` and 0 mean the default too, while -15 is valid JSON and
  // fails later, on the duration. Text after the first value is ignored.
  const Case cases[] = {
      {"charset parameter", R"({"minutes":15})", "application/json; charset=utf-8", 200, R"("minutes":15)"},
      {"plain text", R"({"minutes":15})", "text/plain", 415, R"({"error":"JSON only"})"},
      {"no content type", R"({"minutes":15})", "", 415, R"({"error":"JSON only"})"},
      {"content type in capitals", R"({"minutes":15})", "Application/JSON", 415, R"({"error":"JSON only"})"},
      {"empty body, any type", "", "text/plain", 200, R"("minutes":30)"},
      {"over the limit", padded, "application/json", 400, R"({"error":"bad JSON"})"},
      {"a value that ends within the limit", fits, "application/json", 200, R"("minutes":15)"},
      {"text for an integer", R"({"minutes":"15"})", "application/json", 400, R"({"error":"bad JSON"})"},
      {"a fraction", R"({"minutes":15.5})", "application/json", 400, R"({"error":"bad JSON"})"},
      {"not an object", "[15]", "application/json", 400, R"({"error":"bad JSON"})"},
      {"broken", R"({"minutes":)", "application/json", 400, R"({"error":"bad JSON"})"},
      {"unknown members", R"({"minutes":60,"colour":"red"})", "application/json", 200, R"("minutes":60)"},
      {"trailing text", R"({"minutes":120} and more)", "application/json", 200, R"("minutes":120)"},
      {"null", "null", "application/json", 200, R"("minutes":30)"},
      {"zero", R"({"minutes":0})", "application/json", 200, R"("minutes":30)"},
      {"negative", R"({"minutes":-15})", "application/json", 400, "duration must be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = call("POST", "/api/hunt/start", c.body, c.contentType);
    EXPECT_EQ(r.status, c.status) << r.body;
    expectJSON(r);
    EXPECT_THAT(r.body, HasSubstr(c.want));
    // A successful start leaves the mode on, so it is stopped and its batch decided before the
    // next case; otherwise that case would get 409 whatever its body.
    if (r.status == 200) {
      ASSERT_EQ(call("POST", "/api/hunt/stop").status, 200);
      ASSERT_EQ(call("POST", "/api/hunt/keep").status, 200);
    }
  }
  // The undo body may hold longer lists.
  ASSERT_EQ(call("POST", "/api/hunt/start").status, 200);
  ASSERT_EQ(call("POST", "/api/hunt/stop").status, 200);
  // The wrapping adds 16 bytes, so this body has 60,016 bytes and is accepted, far beyond what
  // start takes. The one below has 65,552 and is refused as a whole.
  std::string many = R"({"restore":[")" + std::string(60000, 'p') + R"("]})";
  EXPECT_EQ(call("POST", "/api/hunt/undo", many).status, 200);
  ASSERT_EQ(call("POST", "/api/hunt/start").status, 200);
  ASSERT_EQ(call("POST", "/api/hunt/stop").status, 200);
  std::string tooMany = R"({"restore":[")" + std::string(65536, 'p') + R"("]})";
  EXPECT_EQ(call("POST", "/api/hunt/undo", tooMany).status, 400);
}

// Follows one edit from automatic approval to its undo, with the controller acting as the broker's
// policy.
TEST_F(RoutesTest, UndoAnswersTheRestoredPathsAndTheState) {
  approvals::Broker broker;
  broker.SetAutoPolicy(ctl_.get());
  ASSERT_EQ(call("POST", "/api/hunt/start").status, 200);
  models::ApprovalRequest req;
  req.requestId = "edit_1";
  req.requestType = "permission";
  req.tool = "propose_edit";
  req.summary = "Edit src/app.txt";
  req.edit = models::EditProposal{"src/app.txt", false, "0123456789", "agent\n", "", 1, 1, ""};
  // The edit has to be registered while the file still holds its old text, since that is the
  // content Undo puts back.
  ASSERT_TRUE(broker.Register(&req).has_value());
  ASSERT_EQ(req.autoApprover, "Honey Torvex");
  // The test plays the agent and writes exactly the proposed text. Undo leaves a file alone once
  // it counts as changed since, and the request below names no path to restore regardless.
  WriteFile(ws_ / "src/app.txt", "agent\n");
  ASSERT_EQ(call("POST", "/api/hunt/stop").status, 200);

  Response r = call("POST", "/api/hunt/undo", R"({"restore":null})");
  EXPECT_EQ(r.status, 200);
  expectJSON(r);
  // Checks the raw text because the order of the members counts here: restored comes before state.
  EXPECT_TRUE(r.body.starts_with(R"({"restored":["src/app.txt"],"state":{)")) << r.body;
  EXPECT_EQ(r.json()["state"]["batch"]["decision"], "undone");
  EXPECT_EQ(ReadFile(ws_ / "src/app.txt"), "0123456789");
  // The broker is local and the controller belongs to the fixture, so the two are parted before
  // the broker goes away.
  broker.SetAutoPolicy(nullptr);
}

TEST_F(RoutesTest, OtherMethodsAreRefusedByTheRouteTable) {
  EXPECT_EQ(call("GET", "/api/hunt/start").status, 405);
  EXPECT_EQ(call("DELETE", "/api/hunt").status, 405);
  // HEAD is answered by the same path as GET, with its headers. expectJSON cannot be used on it,
  // as that also checks how the body ends.
  Response head = call("HEAD", "/api/hunt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("cache-control"), "no-store");
}

}  // namespace
}  // namespace hunt
