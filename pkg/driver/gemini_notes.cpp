#include "pkg/approvals/broker.h"
#include "pkg/core/gotext.h"
#include "pkg/driver/internal/gemini.h"
#include "pkg/driver/internal/tool_call.h"
#include "pkg/workspace/safe_path.h"

namespace driver::internal {

namespace {

constexpr std::string_view kHunt = " · skipped approval (Honey Torvex)";

std::string argText(const core::json::Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Q quotes an argument for a note: trimmed, backticks made apostrophes, at
// most 80 characters (then "…"), in backticks.
std::string Q(std::string_view raw) {
  std::string s(core::TrimSpace(raw));
  std::string out;
  size_t chars = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = core::DecodeRune(s, i);
    if (chars == 80) {
      out += "…";
      break;
    }
    if (r == U'`') {
      out += '\'';
    } else {
      out.append(s, i, n);
    }
    i += n;
    ++chars;
  }
  return "`" + out + "`";
}

std::string stripPrefix(std::string s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
  return s;
}

std::string checksLine(const std::optional<tools::ToolResult>& result, const std::optional<core::Error>& err) {
  if (err) {
    if (core::Is(*err, tools::ErrDeniedByOperator)) return "Didn't run checks · denied by you";
    if (core::Is(*err, approvals::ErrRequestTimedOut)) return "Didn't run checks · nobody approved in time";
    return "Didn't run checks · " + firstLine(err->Text());
  }
  if (result) return firstLine(result->output);
  return {};
}

std::string changeSetLine(const core::json::Json& args, const std::optional<tools::ToolResult>& result,
                          const std::optional<core::Error>& err) {
  size_t n = 0;
  if (args.is_object()) {
    if (auto it = args.find("edits"); it != args.end() && it->is_array()) n = it->size();
  }
  const std::string files = fmt::format("{} files", n);
  if (err) {
    if (core::Is(*err, tools::ErrDeniedByOperator)) return "Didn't change " + files + " · denied by you";
    if (core::Is(*err, approvals::ErrRequestTimedOut)) return "Didn't change " + files + " · nobody approved in time";
    if (core::Is(*err, workspace::ErrPathEscapesRoot)) {
      return "Didn't propose a change set · a path is outside the workspace, refused";
    }
    if (core::Is(*err, tools::ErrFileChanged)) {
      return "Didn't change " + files + " · the files changed after they were proposed";
    }
    return "Didn't propose a change set · " + stripPrefix(firstLine(err->Text()), "propose_change_set: ");
  }
  if (result) return firstLine(result->output);
  return {};
}

std::string readLine(const std::string& name, const core::json::Json& args,
                     const std::optional<tools::ToolResult>& result, const std::optional<core::Error>& err) {
  std::string ok;
  std::string failed;
  if (name == "read_file") {
    ok = "Read " + Q(argText(args, "path"));
    failed = "Couldn't read " + Q(argText(args, "path"));
  } else if (name == "list_files") {
    const std::string path = argText(args, "path");
    const std::string where = path.empty() || path == "." ? std::string("the workspace") : Q(path);
    ok = "Listed files in " + where;
    failed = "Couldn't list " + where;
  } else {
    ok = "Searched for " + Q(argText(args, "pattern"));
    failed = "Couldn't search for " + Q(argText(args, "pattern"));
  }
  if (err) {
    if (core::Is(*err, workspace::ErrPathEscapesRoot)) return failed + " · outside the workspace, refused";
    return failed + " · " + firstLine(err->Text());
  }
  if (result && result->isError) return failed;
  return ok;
}

}  // namespace

std::string toolLine(const std::string& name, const core::json::Json& args, bool needsApproval,
                     const std::optional<tools::ToolResult>& result, const std::optional<core::Error>& err) {
  if (name == "run_checks") return checksLine(result, err);
  if (name == "propose_change_set") return changeSetLine(args, result, err);
  const bool reader = name == "read_file" || name == "list_files" || name == "grep";
  const bool editor = name == "propose_edit" || name == "search_replace" || name == "write_file";
  if (!(needsApproval || reader || (editor && err))) return {};
  if (reader) return readLine(name, args, result, err);

  std::string done;
  std::string notDone;
  std::string arg;
  if (name == "bash") {
    done = "Ran", notDone = "Didn't run", arg = argText(args, "command");
  } else if (name == "write_file") {
    done = "Wrote", notDone = "Didn't write", arg = argText(args, "path");
  } else if (name == "propose_edit" || name == "search_replace") {
    done = "Edited", notDone = "Didn't edit", arg = argText(args, "path");
  } else {
    done = "Used " + name, notDone = "Didn't use " + name;
  }
  const std::string F = arg.empty() ? std::string() : " " + Q(arg);
  if (err) {
    if (core::Is(*err, tools::ErrDeniedByOperator)) return notDone + F + " · denied by you";
    if (core::Is(*err, workspace::ErrPathEscapesRoot)) return notDone + F + " · outside the workspace, refused";
    if (core::Is(*err, tools::ErrFileChanged)) return notDone + F + " · the file changed after it was proposed";
    return notDone + F + " · " + firstLine(err->Text());
  }
  if (result && result->isError) return done + F + " · approved by you · it failed";
  return done + F + " · approved by you";
}

std::string huntLine(const std::string& line, bool autoApproved) {
  if (!autoApproved || line.empty() || line.find("skipped approval (") != std::string::npos) return line;
  static constexpr std::string_view kApproved = " · approved by you";
  if (size_t at = line.find(kApproved); at != std::string::npos) {
    std::string out = line;
    out.replace(at, kApproved.size(), kHunt);
    return out;
  }
  return line + std::string(kHunt);
}

}  // namespace driver::internal
