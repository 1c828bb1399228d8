#pragma once
// Logging to standard error, one line per call, prefixed with the local date
// and time ("2026/12/15 23:28:13 "), like Go's standard logger. The message
// carries its component tag itself ("[mcp] ..."), so quoted log lines stay
// verbatim. Thread-safe; a line is written with a single write(2).
//
// Never log a token, launch code, OAuth secret, API key or Authorization header.

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace core {

void Log(std::string_view line);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// Replaces where log lines go (the whole line, prefix and newline included);
// an empty function restores standard error. For tests.
void SetLogSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace core
