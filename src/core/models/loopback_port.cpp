/*
 * Tells whether a TCP server accepts connections at a plain-HTTP loopback URL, without sending it
 * anything. parse reads the URL into a Target. check_loopback_port builds a socket address for
 * each loopback address in it, and connect_once makes one non-blocking connect to each, all
 * sharing one deadline. The first accepted connection answers at once; otherwise a timed-out
 * attempt gives kSilent, and refusals or socket failures alone give kClosed.
 */
#include "core/models/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace tarnwick::core {
namespace {

// Which loopback addresses to try and on which port: localhost sets both flags, and the port stays
// 80 when the URL names none.
struct Target {
  bool v4 = false;  // 127.0.0.1
  bool v6 = false;  // ::1
  std::uint16_t port = 80;
};

// Only A to Z are folded, so every other byte must match exactly, and strings of different lengths
// never match.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The loopback host and port of `url`, or nothing when it is not of the plain
// form this check reads.
std::optional<Target> parse(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !equal_ignoring_case(url.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view authority = url.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  Target target;
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (host == "127.0.0.1") {
    target.v4 = true;
  } else if (host == "[::1]") {
    target.v6 = true;
  } else if (equal_ignoring_case(host, "localhost")) {
    target.v4 = target.v6 = true;
  } else {
    return std::nullopt;
  }
  if (!port.empty()) {
    // Five digits at most keep the number below 100000, so it cannot overflow; then only 1 to
    // 65535 pass, so "0" and "65536" are rejected.
    if (port.size() > 5) return std::nullopt;
    std::uint32_t number = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (number == 0 || number > 65535) return std::nullopt;
    target.port = static_cast<std::uint16_t>(number);
  }
  return target;
}

using Clock = std::chrono::steady_clock;

// One non-blocking connect to `address`, given up at `deadline`.
LoopbackPort connect_once(const sockaddr* address, socklen_t size, Clock::time_point deadline) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return LoopbackPort::kClosed;
  LoopbackPort state = LoopbackPort::kClosed;
  if (::connect(fd, address, size) == 0) {
    state = LoopbackPort::kListening;
  } else if (errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int ready = 0;
    do {
      // The time left is rounded up, so 0.4 ms still waits 1 ms; once the deadline has passed it
      // is clamped to 0 and poll only checks readiness.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      state = LoopbackPort::kSilent;
    } else if (ready > 0) {
      int error = 0;
      socklen_t length = sizeof error;
      // Writability alone is not success: SO_ERROR holds the connect's result, and a nonzero value
      // such as a refusal leaves kClosed, as does a failed poll.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
        state = LoopbackPort::kListening;
      }
    }
  }
  ::close(fd);
  return state;
}

}  // namespace

std::string_view loopback_port_name(LoopbackPort state) {
  static constexpr std::array<std::string_view, 4> kNames = {"not loopback", "listening", "closed",
                                                             "silent"};
  // Indexes by the enumerator's value, so the names must stay in the enum's declaration order.
  return kNames[static_cast<std::size_t>(state)];
}

LoopbackPort check_loopback_port(std::string_view url, std::chrono::milliseconds timeout) {
  const auto target = parse(url);
  if (!target) return LoopbackPort::kNotLoopback;
  // Both addresses of "localhost" share the one time-out, as one request would.
  const auto deadline = Clock::now() + timeout;
  bool silent = false;
  if (target->v4) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(target->port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto state = connect_once(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, deadline);
    if (state == LoopbackPort::kListening) return state;
    silent = silent || state == LoopbackPort::kSilent;
  }
  if (target->v6) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(target->port);
    v6.sin6_addr = in6addr_loopback;
    // For localhost this attempt gets only what the IPv4 attempt left of the deadline, possibly
    // nothing.
    const auto state = connect_once(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, deadline);
    if (state == LoopbackPort::kListening) return state;
    silent = silent || state == LoopbackPort::kSilent;
  }
  // A timeout on either address outweighs a refusal on the other.
  return silent ? LoopbackPort::kSilent : LoopbackPort::kClosed;
}

}  // namespace tarnwick::core
