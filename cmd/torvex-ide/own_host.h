#pragma once
// The listener serves only requests addressed to itself. A page of another
// site whose name was rebound to 127.0.0.1 (DNS rebinding) reaches the
// port with its own name in Host, and its requests count as same-origin in
// the browser; refusing every Host but the listener's own address keeps
// such a page from reading anything or spending a code or a ticket.

#include <cstdint>
#include <string_view>

#include "pkg/platform/http.h"

namespace ide {

// isOwnHost: host (a Host header, or the authority of an absolute request
// target) names the listener on port: "127.0.0.1", "localhost" or "[::1]",
// letters in any case, followed by ":" and the port; without a port only
// when the port is 80, which browsers leave out.
bool isOwnHost(std::string_view host, uint16_t port);

// withOwnHost answers, before anything else reads the request, one whose
// Host is empty or absent with 400 "missing required Host header", and one
// whose Host names anything but the listener with 421 "misdirected
// request: this server answers only for 127.0.0.1:<port>, localhost:<port>
// and [::1]:<port>", both as plain text. Every other request goes to next.
platform::http::Handler withOwnHost(uint16_t port, platform::http::Handler next);

}  // namespace ide
