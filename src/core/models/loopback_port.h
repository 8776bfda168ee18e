#pragma once
// Whether anything accepts connections at a plain-HTTP address on this
// machine's loopback interface, learned with a non-blocking TCP connect.
//
// The model probes ask the local model server for its model list through the
// HTTP library, whose loading (it brings TLS and some thirty libraries) cost a
// one-shot command most of its time when no server runs, which is the usual
// case. A refused connect on the loopback interface takes microseconds and
// gives the probe's answer without that library: nothing listens, so the
// request could only have failed. When something does listen, the probe makes
// its request as before.
//
// Stateless and thread-safe; never throws.

#include <chrono>
#include <string_view>

namespace tarnwick::core {

enum class LoopbackPort {
  kNotLoopback,  // not a plain-HTTP loopback address this check reads: ask the server
  kListening,    // a connection was accepted
  kClosed,       // every loopback address of the host refused the connection
  kSilent,       // no address accepted and at least one did not answer in time
};

// The state's name for logs and test messages ("not loopback", "listening", ...).
std::string_view loopback_port_name(LoopbackPort state);

// Checks `url` when it is "http://" (any case), a host of 127.0.0.1, [::1] or
// localhost (both of its addresses), an optional decimal port (80 when absent)
// and optionally a path, query or fragment; anything else (user information,
// other spellings of an address, HTTPS) gives kNotLoopback without a connect.
// Each connect waits at most `timeout`.
LoopbackPort check_loopback_port(std::string_view url, std::chrono::milliseconds timeout);

}  // namespace tarnwick::core
