#include "pkg/tools/testing/edit_testing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "pkg/workspace/safe_path.h"

namespace tools::testing {

std::vector<std::string> EditToolTest::Run::types() const {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.type);
  return out;
}

const models::RuntimeEvent* EditToolTest::Run::find(std::string_view type) const {
  for (const auto& e : events) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

void EditToolTest::SetUp() {
  ::umask(022);
  TempWorkspaceTest::SetUp();
  if (HasFatalFailure()) return;
  bot_.id = "bot_1";
  bot_.model.model = "gemini-test";
  thread_.id = "th_1";
  registry_ = std::make_unique<Registry>(workspace::Folder::Open(ws_),
                                         ExecContext{&bot_, &thread_, "turn_7", &broker_, &bus_, nullptr});
  auto sub = bus_.Subscribe("");
  ASSERT_TRUE(sub.has_value());
  sub_ = sub->subscriber;
}

void EditToolTest::TearDown() {
  broker_.SetAutoPolicy(nullptr);
  bus_.Unsubscribe(*sub_);
  TempWorkspaceTest::TearDown();
}

mode_t EditToolTest::modeOf(const std::string& rel) const {
  struct stat st{};
  EXPECT_EQ(::stat((fs::path(ws_) / rel).c_str(), &st), 0) << rel;
  return st.st_mode & 0777;
}

EditToolTest::Decide EditToolTest::resolveWith(std::string behavior, std::string answer) {
  return [this, behavior, answer](const models::ApprovalRequest& req) {
    models::ApprovalResolution res{req.requestId, behavior, "operator", answer};
    auto r = broker_.Resolve(&res);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  };
}

EditToolTest::Decide EditToolTest::neverAsked() {
  return [](const models::ApprovalRequest& req) { ADD_FAILURE() << "unexpected request " << req.requestId; };
}

void EditToolTest::expectRefusals(Tool& tool, const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 120));
    Run r = run(tool, c.args, neverAsked());
    ASSERT_FALSE(r.result->has_value());
    if (c.prefix) {
      EXPECT_TRUE(r.err().Text().starts_with(c.want)) << r.err().Text();
    } else {
      EXPECT_EQ(r.err().Text(), c.want);
    }
    EXPECT_EQ(core::Is(r.err(), workspace::ErrPathEscapesRoot), c.escapes);
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(broker_.ListPending().empty());
  }
}

EditToolTest::Run EditToolTest::run(const std::function<core::Result<ToolResult>()>& call, Decide decide) {
  Run out;
  std::vector<models::RuntimeEvent> early;
  std::jthread decider([&] {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
    while (true) {
      auto f = sub_->Receive(ctx);
      if (!f.has_value() || *f == nullptr || !(*f)->event) return;
      const models::RuntimeEvent& ev = *(*f)->event;
      if (ev.type == kEnd) return;
      early.push_back(ev);
      if (ev.type == "request.opened" && ev.request) {
        out.opened = *ev.request;
        if (decide) decide(*ev.request);
        return;
      }
    }
  });
  out.result = call();
  models::RuntimeEvent end;
  end.type = kEnd;
  bus_.BroadcastRuntimeEvent(end);
  decider.join();
  out.events = std::move(early);
  sse::FramePtr f;
  while (sub_->TryReceive(f) == sse::Subscriber::Status::kFrame) {
    if (!f->event || f->event->type == kEnd) break;
    out.events.push_back(*f->event);
  }
  return out;
}

}  // namespace tools::testing
