#include "pkg/driver/llm_driver.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/testing/temp_dir.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/driver/model_name.h"
#include "pkg/driver/turns.h"
#include "pkg/platform/http.h"
#include "pkg/platform/testing/http_test_client.h"
#include "pkg/store/store.h"

namespace driver {
namespace {

using namespace std::chrono_literals;
using core::json::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

using core::testing::kPatience;

// The driver reads its key from these when given none; a key in the
// environment of whoever runs the tests must not leak into them.
class ClearKeys : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"TORVEX_LLM_URL", "TORVEX_LLM_API_KEY", "XAI_API_KEY", "OPENAI_API_KEY"}) ::unsetenv(name);
  }
};
const auto* const kClearKeys = ::testing::AddGlobalTestEnvironment(new ClearKeys);

// ---- replies as a Chat Completions server writes them ----

struct Call {
  std::string id, name, arguments;
};

Json completion(Json message, const std::string& finish) {
  Json choice = {{"index", 0}, {"message", std::move(message)}, {"logprobs", nullptr}, {"finish_reason", finish}};
  return Json{{"id", "chatcmpl-1"},
              {"object", "chat.completion"},
              {"created", 1765843200},
              {"model", "test-model"},
              {"choices", Json::array({choice})},
              {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
}

std::string answer(const std::string& text) {
  return completion(Json{{"role", "assistant"}, {"content", text}, {"refusal", nullptr}}, "stop").dump();
}

std::string toolCalls(const std::vector<Call>& calls, std::optional<std::string> text = std::nullopt) {
  Json list = Json::array();
  for (const auto& c : calls) {
    list.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
  }
  Json content = text ? Json(*text) : Json(nullptr);
  return completion(Json{{"role", "assistant"}, {"content", content}, {"tool_calls", list}}, "tool_calls").dump();
}

// ---- a scripted Chat Completions server on 127.0.0.1 ----

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> header;
  bool hold = false;  // answer nothing until the client hangs up
};

struct Seen {
  platform::http::Headers header;
  std::string target;
  Json json;
};

class FakeModel {
 public:
  FakeModel() : server_([this](auto& w, auto& r) { serve(w, r); }) {}

  std::string URL() const { return server_.URL("/v1/chat/completions"); }

  // Script queues replies, answered in order; Always answers every request
  // once the queue is empty.
  void Script(std::vector<Reply> replies) {
    std::lock_guard l(mu_);
    for (auto& r : replies) queue_.push_back(std::move(r));
  }
  void Always(Reply r) {
    std::lock_guard l(mu_);
    always_ = std::move(r);
  }
  std::vector<Seen> Requests() {
    std::lock_guard l(mu_);
    return seen_;
  }
  bool WaitRequests(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] { return seen_.size() >= n; });
  }

 private:
  void serve(platform::http::ResponseWriter& w, platform::http::Request& r) {
    ASSERT_TRUE(r.ReadBody());
    Reply reply;
    {
      std::lock_guard l(mu_);
      Seen s{r.header, r.target, Json::parse(r.body, nullptr, false)};
      seen_.push_back(std::move(s));
      if (!queue_.empty()) {
        reply = std::move(queue_.front());
        queue_.pop_front();
      } else if (always_) {
        reply = *always_;
      } else {
        reply = Reply{500, R"({"error":{"message":"the test script has no more replies","type":"test"}})", {}, false};
      }
      cv_.notify_all();
    }
    if (reply.hold) {
      (void)r.ctx.Sleep(kPatience);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    for (const auto& [k, v] : reply.header) w.Header().Set(k, v);
    w.WriteHeader(reply.status);
    w.Write(reply.body);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Reply> queue_;               // guarded by mu_
  std::optional<Reply> always_;           // guarded by mu_
  std::vector<Seen> seen_;                // guarded by mu_
  platform::testing::TestServer server_;  // last: it stops before what its handler uses goes away
};

// Frames collects what the bus carries, from its creation on.
class Frames {
 public:
  explicit Frames(sse::Bus& bus) : sub_(bus.Subscribe("")->subscriber) {}
  // Next waits for the next frame.
  sse::FramePtr Next() {
    auto [ctx, cancel] = core::WithTimeout(core::Context(), kPatience);
    auto f = sub_->Receive(ctx);
    return f ? *f : nullptr;
  }
  // Until reads frames until a runtime event of that type (nullptr after kPatience).
  sse::FramePtr Until(const std::string& type) {
    while (auto f = Next()) {
      all_.push_back(f);
      if (f->event && f->event->type == type) return f;
    }
    return nullptr;
  }
  // Drain takes what is waiting now.
  std::vector<models::RuntimeEvent> Drain() {
    sse::FramePtr f;
    while (sub_->TryReceive(f) == sse::Subscriber::Status::kFrame) all_.push_back(f);
    std::vector<models::RuntimeEvent> out;
    for (const auto& frame : all_) {
      if (frame->event) out.push_back(*frame->event);
    }
    return out;
  }

 private:
  std::shared_ptr<sse::Subscriber> sub_;
  std::vector<sse::FramePtr> all_;
};

class LLMDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    bot_.id = "bot_1";
    bot_.name = "Torvex";
    bot_.cwd = dir_;
    bot_.approvalMode = "auto";
    bot_.model.model = "test-model";
    bot_.systemPrompt = "You are terse.";
    thread_.id = "th_1";
    thread_.botId = "bot_1";
    message_.id = "msg_1";
    message_.threadId = "th_1";
    message_.role = "user";
    message_.content = "hello";
  }

  std::unique_ptr<LLMDriver> newDriver(const std::string& key = "") { return NewLLMDriver(model_.URL(), key); }
  TurnResult run(LLMDriver& d, const core::Context& ctx = core::Context()) {
    return d.ExecuteTurn(ctx, bot_, thread_, message_, &bus_, &broker_);
  }
  void writeFile(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  std::string readFile(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  FakeModel model_;
  sse::Bus bus_{1000};
  approvals::Broker broker_;
  models::Bot bot_;
  models::Thread thread_;
  models::Message message_;
  core::testing::TempDir tmp_{"llm-driver"};
  std::string dir_;
};

std::vector<std::string> toolNames(const Json& req) {
  std::vector<std::string> out;
  for (const auto& t : req["tools"]) out.push_back(t["function"]["name"].get<std::string>());
  return out;
}

TEST_F(LLMDriverTest, PlainAnswerSendsTheRequestShapeAndOneDelta) {
  struct Case {
    std::string name;
    std::string systemPrompt, content, botModel, key;
    Json wantMessages;
    std::string wantModel;
  };
  const Case cases[] = {
      {"system prompt, key", "You are terse.", "hello", "test-model", "sk-test",
       Json::parse(R"([{"role":"system","content":"You are terse."},{"role":"user","content":"hello"}])"),
       "test-model"},
      {"no system prompt, no key, default model", "", "hello", "", "",
       Json::parse(R"([{"role":"user","content":"hello"}])"), "grok-code-fast-1"},
      {"empty message", "", "", "m2", "", Json::parse(R"([{"role":"user"}])"), "m2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    bot_.systemPrompt = tc.systemPrompt;
    bot_.model.model = tc.botModel;
    message_.content = tc.content;
    size_t before = model_.Requests().size();
    model_.Script({{200, answer("Hi there."), {}, false}});
    Frames frames(bus_);
    auto d = newDriver(tc.key);
    auto res = run(*d);
    ASSERT_FALSE(res.err) << res.err->Text();
    ASSERT_TRUE(res.reply);
    EXPECT_EQ(res.reply->content, "Hi there.");
    EXPECT_EQ(res.reply->role, "assistant");
    EXPECT_EQ(res.reply->threadId, "th_1");
    EXPECT_THAT(res.reply->id, StartsWith("msg_"));
    EXPECT_TRUE(res.reply->source.empty());
    EXPECT_TRUE(res.reply->sentInTurn.empty());
    EXPECT_FALSE(res.reply->createdAt.IsZero());

    auto reqs = model_.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const Seen& seen = reqs.back();
    EXPECT_EQ(seen.target, "/v1/chat/completions");
    EXPECT_EQ(seen.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(seen.header.Has("Authorization"), !tc.key.empty());
    if (!tc.key.empty()) {
      EXPECT_EQ(seen.header.Get("Authorization"), "Bearer " + tc.key);
    }
    ASSERT_TRUE(seen.json.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : seen.json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "tools"}));
    EXPECT_EQ(seen.json["model"], tc.wantModel);
    EXPECT_EQ(seen.json["messages"], tc.wantMessages);
    EXPECT_EQ(toolNames(seen.json),
              (std::vector<std::string>{"bash", "grep", "list_files", "read_file", "search_replace", "write_file"}));
    for (const auto& t : seen.json["tools"]) {
      EXPECT_EQ(t["type"], "function");
      EXPECT_TRUE(t["function"]["description"].is_string());
      EXPECT_EQ(t["function"]["parameters"]["type"], "object");
    }

    auto events = frames.Drain();
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e.type, "content.delta");
    EXPECT_EQ(e.delta, "Hi there.");
    EXPECT_EQ(e.streamKind, "assistant_text");
    EXPECT_EQ(e.provider, tc.wantModel);
    EXPECT_EQ(e.threadId, "th_1");
    EXPECT_THAT(e.turnId, StartsWith("turn_llm_"));
    EXPECT_THAT(e.eventId, StartsWith("evt_"));
  }
}

TEST_F(LLMDriverTest, EmptyFinalAnswerSendsNoDelta) {
  model_.Script({{200, answer(""), {}, false}});
  Frames frames(bus_);
  auto d = newDriver();
  auto res = run(*d);
  ASSERT_FALSE(res.err) << res.err->Text();
  ASSERT_TRUE(res.reply);
  EXPECT_EQ(res.reply->content, "");
  EXPECT_TRUE(frames.Drain().empty());
}

TEST_F(LLMDriverTest, ToolCallsRunAndTheirTextsGoBackToTheModel) {
  writeFile("a.txt", "alpha\nbeta\n");
  model_.Script({
      {200,
       toolCalls(
           {{"call_1", "read_file", R"({"path":"a.txt"})"}, {"call_2", "nope", "  "}, {"call_3", "list_files", ""}},
           "Let me look."),
       {},
       false},
      {200, answer("It says alpha."), {}, false},
  });
  Frames frames(bus_);
  auto d = newDriver();
  auto res = run(*d);
  ASSERT_FALSE(res.err) << res.err->Text();
  EXPECT_EQ(res.reply->content, "It says alpha.");

  auto events = frames.Drain();
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.type + " " + e.itemId + " " + e.summary);
  EXPECT_EQ(types, (std::vector<std::string>{
                       "item.started call_1 read_file",
                       "item.completed call_1 read_file",
                       "item.started call_2 nope",
                       "item.completed call_2 nope",
                       "item.started call_3 list_files",
                       "item.completed call_3 list_files",
                       "content.delta  ",
                   }))
      << "the text beside tool calls is not shown";
  EXPECT_EQ(events[1].ok, std::optional<bool>(true));
  EXPECT_EQ(events[1].output, "1: alpha\n2: beta\n3: \n");
  EXPECT_EQ(events[1].itemType, "tool");
  EXPECT_EQ(events[3].ok, std::optional<bool>(false));
  EXPECT_EQ(events[3].output, "Error: unknown tool \"nope\"");
  EXPECT_EQ(events[5].ok, std::optional<bool>(true)) << "empty arguments run as {}";
  EXPECT_THAT(events[5].output, HasSubstr("a.txt"));
  for (const auto& e : events) EXPECT_EQ(e.turnId, events[0].turnId);

  auto reqs = model_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Json& msgs = reqs[1].json["messages"];
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[0]["role"], "system");
  EXPECT_EQ(msgs[1]["role"], "user");
  EXPECT_EQ(msgs[2], Json::parse(R"({"role":"assistant","content":"Let me look.","tool_calls":[
      {"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}},
      {"id":"call_2","type":"function","function":{"name":"nope","arguments":"  "}},
      {"id":"call_3","type":"function","function":{"name":"list_files","arguments":""}}]})"))
      << "the model's message goes back as it came";
  EXPECT_EQ(msgs[3], (Json{{"role", "tool"}, {"content", "1: alpha\n2: beta\n3: \n"}, {"tool_call_id", "call_1"}}));
  EXPECT_EQ(msgs[4], (Json{{"role", "tool"}, {"content", "Error: unknown tool \"nope\""}, {"tool_call_id", "call_2"}}));
  EXPECT_EQ(msgs[5]["tool_call_id"], "call_3");
}

// approveNext resolves the next approval request that opens on the bus.
std::jthread approveNext(sse::Bus& bus, approvals::Broker& broker, std::string behavior) {
  auto sub = bus.Subscribe("")->subscriber;
  return std::jthread([sub, &broker, behavior] {
    auto [ctx, cancel] = core::WithTimeout(core::Context(), kPatience);
    while (auto f = sub->Receive(ctx)) {
      if (!*f) return;
      if ((*f)->event && (*f)->event->type == "request.opened" && (*f)->event->request) {
        models::ApprovalResolution res{(*f)->event->request->requestId, behavior, "operator", ""};
        (void)broker.Resolve(&res);
        return;
      }
    }
  });
}

TEST_F(LLMDriverTest, AWriteAsksTheOperatorAndItsDiffReachesTheModel) {
  struct Case {
    std::string behavior;
    bool wantOk;
    std::string wantFile;
  };
  const Case cases[] = {{"allow", true, "new\n"}, {"deny", false, "old\n"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.behavior);
    bot_.approvalMode = "manual";
    writeFile("notes.txt", "old\n");
    model_.Script({
        {200, toolCalls({{"call_w", "write_file", R"({"path":"notes.txt","content":"new\n"})"}}), {}, false},
        {200, answer("done"), {}, false},
    });
    Frames frames(bus_);
    auto approver = approveNext(bus_, broker_, tc.behavior);
    auto d = newDriver();
    auto res = run(*d);
    approver.join();
    ASSERT_FALSE(res.err) << res.err->Text();
    EXPECT_EQ(res.reply->content, "done");
    EXPECT_EQ(readFile("notes.txt"), tc.wantFile);

    auto events = frames.Drain();
    std::optional<models::RuntimeEvent> completed;
    bool asked = false;
    for (const auto& e : events) {
      if (e.type == "request.opened") asked = true;
      if (e.type == "item.completed") completed = e;
    }
    EXPECT_TRUE(asked);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->ok, std::optional<bool>(tc.wantOk));
    auto reqs = model_.Requests();
    const Json& toolMsg = reqs.back().json["messages"].back();
    EXPECT_EQ(toolMsg["content"], completed->output);
    if (tc.wantOk) {
      EXPECT_THAT(completed->output, StartsWith("Wrote notes.txt (4 bytes)\n\n"));
      EXPECT_THAT(completed->output, HasSubstr("-old\n+new"));
    } else {
      EXPECT_EQ(completed->output, "Error: tool \"write_file\" denied by operator");
    }
  }
}

TEST_F(LLMDriverTest, AModelThatAlwaysCallsAToolIsStoppedAtTheLimit) {
  struct Case {
    int maxRounds;
    size_t wantCalls;
  };
  const Case cases[] = {{0, 16}, {16, 16}, {3, 3}};
  model_.Always({200, toolCalls({{"call_l", "list_files", "{}"}}), {}, false});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.maxRounds);
    size_t before = model_.Requests().size();
    auto d = newDriver();
    d->MaxToolRounds = tc.maxRounds;
    auto res = run(*d);
    ASSERT_TRUE(res.err);
    EXPECT_FALSE(res.reply);
    EXPECT_EQ(res.err->Text(), "llm driver: exceeded max tool rounds (" + std::to_string(tc.wantCalls) + ")");
    EXPECT_EQ(model_.Requests().size() - before, tc.wantCalls);
  }
}

TEST_F(LLMDriverTest, ErrorAnswersEndTheTurn) {
  std::string big = R"({"choices":[],"pad":")" + std::string(kMaxLLMReplyBytes, 'x') + "\"}";
  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // the whole text, or its start when wantPrefix
    bool wantPrefix = false;
  };
  const Case cases[] = {
      {"429 with message",
       {429, R"({"error":{"message":"Rate limit reached","type":"rate_limit"}})", {}, false},
       "llm driver api error: Rate limit reached"},
      {"429 empty body", {429, "", {}, false}, "llm driver decode (status 429): unexpected end of JSON input"},
      {"429 {}", {429, "{}", {}, false}, "llm driver api error: HTTP 429"},
      {"500 empty message", {500, R"({"error":{"message":""}})", {}, false}, "llm driver api error: HTTP 500"},
      {"200 empty choices", {200, R"({"choices":[]})", {}, false}, "llm driver: empty choices in response"},
      {"200 no choices", {200, "{}", {}, false}, "llm driver: empty choices in response"},
      {"200 not JSON", {200, "<html>", {}, false}, "llm driver decode (status 200): ", true},
      {"302 redirect",
       {302, "", {{"Location", "https://elsewhere.example/v1"}}, false},
       "llm driver api error: HTTP 302 (redirect to https://elsewhere.example/v1 not followed; use that URL as the "
       "endpoint)"},
      {"308 JSON body",
       {308, R"({"choices":[]})", {}, false},
       "llm driver api error: HTTP 308 (redirects are not followed)"},
      {"too big", {200, big, {}, false}, "llm driver read: Post \"{url}\": response body larger than 8388608 bytes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    model_.Script({tc.reply});
    Frames frames(bus_);
    auto d = newDriver();
    auto res = run(*d);
    ASSERT_TRUE(res.err);
    EXPECT_FALSE(res.reply);
    std::string want = tc.want;
    if (auto p = want.find("{url}"); p != std::string::npos) want.replace(p, 5, model_.URL());
    if (tc.wantPrefix) {
      EXPECT_THAT(res.err->Text(), StartsWith(want));
    } else {
      EXPECT_EQ(res.err->Text(), want);
    }
    EXPECT_TRUE(frames.Drain().empty());
  }
}

TEST_F(LLMDriverTest, EndpointsThatCannotBeUsed) {
  std::string refused = "http://127.0.0.1:" + std::to_string(platform::testing::ClosedPort()) + "/v1/chat/completions";
  struct Case {
    std::string endpoint, key, want;
  };
  const Case cases[] = {
      {"http://192.0.2.7:8000/v1/chat/completions", "sk-secret",
       "llm driver request: refusing to send the API key in clear text to http://192.0.2.7:8000; use an https:// "
       "endpoint, or a loopback address (127.0.0.1, localhost) for a model server on this machine"},
      {"http://models.example/v1", "sk-secret",
       "llm driver request: refusing to send the API key in clear text to http://models.example; use an https:// "
       "endpoint, or a loopback address (127.0.0.1, localhost) for a model server on this machine"},
      {refused, "sk-secret",
       "llm driver http: Post \"" + refused + "\": dial tcp " + refused.substr(7, refused.find("/v1") - 7) +
           ": connect: connection refused"},
      {"127.0.0.1:8000/v1", "", "llm driver request: parse \"127.0.0.1:8000/v1\": "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.endpoint);
    auto d = NewLLMDriver(tc.endpoint, tc.key);
    auto res = run(*d);
    ASSERT_TRUE(res.err);
    EXPECT_THAT(res.err->Text(), StartsWith(tc.want));
    EXPECT_THAT(res.err->Text(), ::testing::Not(HasSubstr("sk-secret")));
  }
}

TEST_F(LLMDriverTest, StopWhileTheModelIsAnsweringEndsTheRequestAtOnce) {
  model_.Script({{200, "", {}, true}});
  auto [ctx, cancel] = core::WithCancel(core::Context());
  Clock::time_point stoppedAt;
  std::jthread stopper([&, stop = cancel] {
    ASSERT_TRUE(model_.WaitRequests(1));
    stoppedAt = Clock::now();
    stop();
  });
  auto d = newDriver();
  auto res = run(*d, ctx);
  auto endedAt = Clock::now();
  stopper.join();
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->Text(), "llm driver http: Post \"" + model_.URL() + "\": context canceled");
  EXPECT_TRUE(core::Is(*res.err, core::ErrCanceled));
  EXPECT_LT(endedAt - stoppedAt, kPatience) << "not after the 120 s time-out";
}

TEST_F(LLMDriverTest, StopDuringAnApprovalRunsNoFurtherTool) {
  bot_.approvalMode = "manual";
  writeFile("a.txt", "alpha\n");
  model_.Script({{200,
                  toolCalls({{"call_w", "write_file", R"({"path":"b.txt","content":"x"})"},
                             {"call_r", "read_file", R"({"path":"a.txt"})"}}),
                  {},
                  false}});
  auto [ctx, cancel] = core::WithCancel(core::Context());
  Frames frames(bus_);
  auto watcher = bus_.Subscribe("")->subscriber;
  std::jthread stopper([&, stop = cancel, watcher] {
    auto [wctx, wcancel] = core::WithTimeout(core::Context(), kPatience);
    while (auto f = watcher->Receive(wctx)) {
      if (!*f) return;
      if ((*f)->event && (*f)->event->type == "request.opened") break;
    }
    stop();
  });
  auto d = newDriver();
  auto res = run(*d, ctx);
  stopper.join();
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(core::Is(*res.err, core::ErrCanceled)) << res.err->Text();
  std::vector<std::string> items;
  for (const auto& e : frames.Drain()) {
    if (e.type.starts_with("item.")) items.push_back(e.type + " " + e.itemId);
  }
  EXPECT_EQ(items, (std::vector<std::string>{"item.started call_w", "item.completed call_w"}));
  EXPECT_EQ(model_.Requests().size(), 1u);
  EXPECT_TRUE(broker_.ListPending().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/b.txt"));
}

// Through the turn manager, as the program runs it: the frames of a turn
// with a tool call, the stored reply, and a stop in flight.
TEST_F(LLMDriverTest, TurnsThroughTheTurnManager) {
  store::MemoryStore store;
  ASSERT_TRUE(store.SaveThread(core::Context(), &thread_));
  writeFile("a.txt", "alpha\n");
  model_.Script({
      {200, toolCalls({{"call_1", "read_file", R"({"path":"a.txt"})"}}), {}, false},
      {200, answer("alpha it is"), {}, false},
      {200, "", {}, true},
  });
  auto d = newDriver();
  TurnManager tm(&store, &bus_, &broker_, d.get());

  Frames frames(bus_);
  auto done = tm.StartTurn(core::Context(), bot_, thread_, message_);
  ASSERT_TRUE(frames.Until("turn.completed"));
  auto outcome = done->Wait(core::Context());
  ASSERT_TRUE(outcome && outcome->reply);
  std::vector<std::string> kinds;
  for (const auto& e : frames.Drain()) kinds.push_back(e.type);
  EXPECT_EQ(kinds, (std::vector<std::string>{"turn.started", "item.started", "item.completed", "content.delta",
                                             "turn.completed"}));
  auto stored = store.GetMessages(core::Context(), "th_1", 0);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].content, "alpha it is");
  EXPECT_EQ((*stored)[0].role, "assistant");

  Frames second(bus_);
  auto stopped = tm.StartTurn(core::Context(), bot_, thread_, message_);
  ASSERT_TRUE(model_.WaitRequests(3));
  auto stopAt = Clock::now();
  EXPECT_TRUE(tm.StopTurn("th_1"));
  auto last = second.Until("turn.completed");
  ASSERT_TRUE(last);
  EXPECT_LT(Clock::now() - stopAt, kPatience) << "not after the 120 s time-out";
  EXPECT_EQ(last->event->ok, std::optional<bool>(false));
  EXPECT_EQ(last->event->message, "stopped");
  EXPECT_EQ(store.GetMessages(core::Context(), "th_1", 0)->size(), 1u) << "a stopped request leaves no reply";
}

TEST(NewLLMDriver, FallsBackToTheEnvironment) {
  struct Case {
    std::string name;
    std::string endpointArg, keyArg;
    std::vector<std::pair<const char*, const char*>> env;
    std::string wantEndpoint, wantKey;
  };
  const Case cases[] = {
      {"arguments win",
       "http://127.0.0.1:1/v1",
       "k-arg",
       {{"TORVEX_LLM_URL", "http://env/v1"}, {"TORVEX_LLM_API_KEY", "k-torvex"}},
       "http://127.0.0.1:1/v1",
       "k-arg"},
      {"environment",
       "",
       "",
       {{"TORVEX_LLM_URL", "http://env/v1"},
        {"TORVEX_LLM_API_KEY", "k-torvex"},
        {"XAI_API_KEY", "k-xai"},
        {"OPENAI_API_KEY", "k-openai"}},
       "http://env/v1",
       "k-torvex"},
      {"xai before openai",
       "",
       "",
       {{"TORVEX_LLM_API_KEY", ""}, {"XAI_API_KEY", "k-xai"}, {"OPENAI_API_KEY", "k-openai"}},
       std::string(kDefaultLLMEndpoint),
       "k-xai"},
      {"openai last, to an endpoint named for it",
       "https://api.openai.com/v1/chat/completions",
       "",
       {{"OPENAI_API_KEY", "k-openai"}},
       "https://api.openai.com/v1/chat/completions",
       "k-openai"},
      {"no openai key to the default endpoint",
       "",
       "",
       {{"OPENAI_API_KEY", "k-openai"}},
       std::string(kDefaultLLMEndpoint),
       ""},
      {"nothing", "", "", {}, std::string(kDefaultLLMEndpoint), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const char* name : {"TORVEX_LLM_URL", "TORVEX_LLM_API_KEY", "XAI_API_KEY", "OPENAI_API_KEY"}) ::unsetenv(name);
    for (const auto& [k, v] : tc.env) ::setenv(k, v, 1);
    auto d = NewLLMDriver(tc.endpointArg, tc.keyArg);
    EXPECT_EQ(d->Endpoint, tc.wantEndpoint);
    EXPECT_EQ(d->APIKey, tc.wantKey);
    EXPECT_EQ(d->DefaultModel, "grok-code-fast-1");
    EXPECT_EQ(d->MaxToolRounds, 16);
    ASSERT_TRUE(d->HTTPClient);
    EXPECT_EQ(d->HTTPClient->Options().timeout, std::chrono::milliseconds(120'000));
  }
  for (const char* name : {"TORVEX_LLM_URL", "TORVEX_LLM_API_KEY", "XAI_API_KEY", "OPENAI_API_KEY"}) ::unsetenv(name);
}

// Which variable's key goes to which endpoint: every key variable alone and
// together, against the default endpoint, each vendor's own, their
// look-alikes and endpoints of the operator's own.
TEST(ChooseLLMTarget, AVendorsKeyGoesOnlyToItsVendorOrToAnEndpointTheOperatorNamed) {
  const std::map<std::string, std::string> values = {
      {"TORVEX_LLM_API_KEY", "k-torvex"}, {"XAI_API_KEY", "k-xai"}, {"OPENAI_API_KEY", "k-openai"}};
  // The key sets, in the order of Case::want.
  const std::vector<std::vector<std::string>> keySets = {
      {"TORVEX_LLM_API_KEY"},
      {"XAI_API_KEY"},
      {"OPENAI_API_KEY"},
      {"XAI_API_KEY", "OPENAI_API_KEY"},
      {"TORVEX_LLM_API_KEY", "XAI_API_KEY", "OPENAI_API_KEY"},
  };
  struct Case {
    std::string flag, envURL;  // -llm-url and TORVEX_LLM_URL
    std::string wantEndpoint;
    std::array<const char*, 5> want;  // the variable sent for each key set; "" for none
  };
  const std::string xai(kDefaultLLMEndpoint);
  const std::string openai = "https://api.openai.com/v1/chat/completions";
  const Case cases[] = {
      // Nothing named: the default is xAI's, so only its key or the program's own goes.
      {"", "", xai, {"TORVEX_LLM_API_KEY", "XAI_API_KEY", "", "XAI_API_KEY", "TORVEX_LLM_API_KEY"}},
      {xai, "", xai, {"TORVEX_LLM_API_KEY", "XAI_API_KEY", "", "XAI_API_KEY", "TORVEX_LLM_API_KEY"}},
      {"", openai, openai, {"TORVEX_LLM_API_KEY", "", "OPENAI_API_KEY", "OPENAI_API_KEY", "TORVEX_LLM_API_KEY"}},
      {openai, xai, openai, {"TORVEX_LLM_API_KEY", "", "OPENAI_API_KEY", "OPENAI_API_KEY", "TORVEX_LLM_API_KEY"}},
      {"https://API.OpenAI.com./v1/chat/completions",
       "",
       "https://API.OpenAI.com./v1/chat/completions",
       {"TORVEX_LLM_API_KEY", "", "OPENAI_API_KEY", "OPENAI_API_KEY", "TORVEX_LLM_API_KEY"}},
      // Another host of a vendor is still that vendor's.
      {"https://eu.api.openai.com/v1",
       "",
       "https://eu.api.openai.com/v1",
       {"TORVEX_LLM_API_KEY", "", "OPENAI_API_KEY", "OPENAI_API_KEY", "TORVEX_LLM_API_KEY"}},
      {"https://chat.x.ai/v1",
       "",
       "https://chat.x.ai/v1",
       {"TORVEX_LLM_API_KEY", "XAI_API_KEY", "", "XAI_API_KEY", "TORVEX_LLM_API_KEY"}},
      // Plain http to a vendor's host: its own key is chosen and then
      // refused in clear text by the request; the other vendor's never.
      {"http://api.openai.com/v1",
       "",
       "http://api.openai.com/v1",
       {"TORVEX_LLM_API_KEY", "", "OPENAI_API_KEY", "OPENAI_API_KEY", "TORVEX_LLM_API_KEY"}},
      // Hosts of the operator's own: a local model server, a proxy, names
      // that only look like a vendor's. Any key goes, in the usual order.
      {"http://127.0.0.1:11434/v1/chat/completions",
       "",
       "http://127.0.0.1:11434/v1/chat/completions",
       {"TORVEX_LLM_API_KEY", "XAI_API_KEY", "OPENAI_API_KEY", "XAI_API_KEY", "TORVEX_LLM_API_KEY"}},
      {"",
       "https://proxy.example/v1",
       "https://proxy.example/v1",
       {"TORVEX_LLM_API_KEY", "XAI_API_KEY", "OPENAI_API_KEY", "XAI_API_KEY", "TORVEX_LLM_API_KEY"}},
      {"https://notopenai.com/v1",
       "",
       "https://notopenai.com/v1",
       {"TORVEX_LLM_API_KEY", "XAI_API_KEY", "OPENAI_API_KEY", "XAI_API_KEY", "TORVEX_LLM_API_KEY"}},
      {"https://api.openai.com@proxy.example/v1",
       "",
       "https://api.openai.com@proxy.example/v1",
       {"TORVEX_LLM_API_KEY", "XAI_API_KEY", "OPENAI_API_KEY", "XAI_API_KEY", "TORVEX_LLM_API_KEY"}},
      {"https://proxy.example/api.x.ai/v1",
       "",
       "https://proxy.example/api.x.ai/v1",
       {"TORVEX_LLM_API_KEY", "XAI_API_KEY", "OPENAI_API_KEY", "XAI_API_KEY", "TORVEX_LLM_API_KEY"}},
      // Not a URL: whose host it is cannot be told.
      {"api.openai.com/v1", "", "api.openai.com/v1", {"TORVEX_LLM_API_KEY", "", "", "", "TORVEX_LLM_API_KEY"}},
  };
  for (const auto& tc : cases) {
    for (size_t i = 0; i < keySets.size(); ++i) {
      const auto& set = keySets[i];
      SCOPED_TRACE(fmt::format("-llm-url {:?} TORVEX_LLM_URL {:?} keys {}", tc.flag, tc.envURL, fmt::join(set, ",")));
      auto env = [&](std::string_view name) -> std::string {
        if (name == "TORVEX_LLM_URL") return tc.envURL;
        if (std::find(set.begin(), set.end(), name) == set.end()) return "";
        return values.at(std::string(name));
      };
      LLMTarget t = ChooseLLMTarget(tc.flag, env);
      EXPECT_EQ(t.endpoint, tc.wantEndpoint);
      const std::string want = tc.want[i];
      EXPECT_EQ(t.apiKeyFrom, want);
      EXPECT_EQ(t.apiKey, want.empty() ? "" : values.at(want));
      // What was set and not sent is named as withheld, unless the
      // program's own key made the question moot.
      std::vector<std::string> withheld;
      if (want != "TORVEX_LLM_API_KEY") {
        for (const auto& name : set) {
          if (name == want) break;
          withheld.push_back(name);
        }
      }
      EXPECT_EQ(t.withheld, withheld);
    }
  }
}

TEST(DescribeLLMTarget, NamesTheEndpointAndTheKeysVariableButNeverASecret) {
  struct Case {
    LLMTarget target;
    std::string want;
  };
  const Case cases[] = {
      {{std::string(kDefaultLLMEndpoint), "k-xai", "XAI_API_KEY", {}},
       "Chat Completions at https://api.x.ai/v1/chat/completions, sending the key in XAI_API_KEY"},
      {{std::string(kDefaultLLMEndpoint), "", "", {"OPENAI_API_KEY"}},
       "Chat Completions at https://api.x.ai/v1/chat/completions, sending no API key; OPENAI_API_KEY, a key for "
       "api.openai.com, is not sent here"},
      {{"https://api.openai.com/v1/chat/completions", "k-openai", "OPENAI_API_KEY", {"XAI_API_KEY"}},
       "Chat Completions at https://api.openai.com/v1/chat/completions, sending the key in OPENAI_API_KEY; "
       "XAI_API_KEY, a key for api.x.ai, is not sent here"},
      {{"http://127.0.0.1:11434/v1/chat/completions", "", "", {}},
       "Chat Completions at http://127.0.0.1:11434/v1/chat/completions, sending no API key"},
      // User information and a query may carry a secret of their own.
      {{"https://bob:pw-secret@[::1]:8443/v1/chat?key=sk-secret", "sk-secret", "TORVEX_LLM_API_KEY", {}},
       "Chat Completions at https://[::1]:8443/v1/chat, sending the key in TORVEX_LLM_API_KEY"},
      {{"https://proxy.example/v1", "sk-secret", "", {}},
       "Chat Completions at https://proxy.example/v1, sending the key it was given"},
      {{"not a url", "", "", {}}, "Chat Completions at an endpoint that is not a URL, sending no API key"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target.endpoint);
    EXPECT_EQ(DescribeLLMTarget(tc.target), tc.want);
  }
}

TEST(ValidModelName, TakesWhatServersNameAndRefusesOptionsAndSlips) {
  const std::string longest(kMaxModelNameBytes, 'm');
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"grok-code-fast-1", true},
      {"qwen2.5-coder:7b", true},
      {"hf.co/org/Coder-GGUF:Q4_K_M", true},
      {"@cf/meta/llama-3.1-8b", true},
      {"gpt-4o+mini", true},
      {longest, true},
      {longest + "m", false},
      {"", false},
      {"-x", false},
      {"--settings=/tmp/evil.json", false},
      {"two words", false},
      {"tab\there", false},
      {"line\nbreak", false},
      {"semi;colon", false},
      {"quote\"d", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidModelName(c.name), c.valid);
  }
}

}  // namespace
}  // namespace driver
