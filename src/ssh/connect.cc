/*
 * Turns a target text into a connected TCP socket, or into an error record that says what was
 * tried. The text is parsed, then made into socket addresses: exactly one for a literal address,
 * without the resolver, and as many as the resolver gives for a host name. These are tried one
 * after another, and the first that connects ends the search. The look-up's thread and its caller
 * share one heap-held state under a mutex, which decides which of them frees the result.
 */
#include "ssh/connect.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_error.h"
#include "platform/socket_platform.h"
#include "settings/connect_target.h"

namespace kr250 {
namespace {

// A socket address of either family with its port already set. The family in `address` decides
// which type it may be cast to, and `length` is the size of that type, not of the whole storage.
struct Candidate {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// One look-up of a host name by the system resolver, on a thread of its
// own: the resolver has no bound of its own (its time-out times attempts,
// servers and search domains can come to minutes), so the caller waits for
// it only until its deadline and then leaves it behind. A look-up left
// behind frees its result when it ends; the process ends soon after anyway.
struct LookUp {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  int system_error = 0;  // errno of the resolver's thread, for EAI_SYSTEM
  // Owned by the caller once `done` is set; after `abandoned` the thread keeps its result and
  // frees it itself.
  addrinfo* found = nullptr;
};

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

std::expected<AddressList, IoError> look_up(const std::string& host, const Deadline& deadline) {
  auto look_up = std::make_shared<LookUp>();
  // The thread is detached and can outlive this call, so it holds copies: a share of the state and
  // its own host string. A reference to either would dangle after a time-out.
  std::thread([look_up, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once per type, and each would
    // be tried again.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // Read before the lock is taken, since a later call may change errno.
    const int system_error = errno;
    const std::lock_guard lock(look_up->mutex);
    if (look_up->abandoned) {
      if (rc == 0) freeaddrinfo(found);
      return;
    }
    look_up->rc = rc;
    look_up->system_error = system_error;
    look_up->found = found;
    look_up->done = true;
    look_up->ended.notify_one();
  }).detach();
  std::unique_lock lock(look_up->mutex);
  // The predicate guards against spurious wake-ups, and also accepts an answer that came just as
  // the deadline passed.
  if (!look_up->ended.wait_until(lock, deadline.at(), [&] { return look_up->done; })) {
    // Set with the lock still held, so the thread sees either a waiting caller or an abandoned
    // look-up, and the result is freed exactly once.
    look_up->abandoned = true;
    return std::unexpected(IoError{IoError::Wrapped{
        ErrorKind::timed_out, "failed to look up address information: no answer within the connect time-out"}});
  }
  if (look_up->rc != 0) return std::unexpected(platform::resolver_error(look_up->rc, look_up->system_error));
  return AddressList(look_up->found, &freeaddrinfo);
}

// A literal address ignores `looked_up_by`. The list can come back empty without an error, when
// the resolver gives no IPv4 or IPv6 address; the caller must check for that.
std::expected<std::vector<Candidate>, IoError> candidates_for(const ConnectTarget& target,
                                                              const Deadline& looked_up_by) {
  std::vector<Candidate> out;
  if (target.form != ConnectTarget::Form::host_name) {
    std::uint32_t scope = 0;
    if (!target.scope.empty()) {
      const auto index = platform::scope_index(target.scope);
      if (!index) {
        return std::unexpected(IoError{IoError::Wrapped{
            ErrorKind::invalid_input, "this workstation has no network interface " + target.scope +
                                          " (the scope of " + target.host + "%" + target.scope + ")"}});
      }
      scope = *index;
    }
    Candidate c;
    if (target.form == ConnectTarget::Form::ipv4) {
      auto* a = reinterpret_cast<sockaddr_in*>(&c.address);
      a->sin_family = AF_INET;
      a->sin_port = htons(target.port);
      inet_pton(AF_INET, target.host.c_str(), &a->sin_addr);
      c.length = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&c.address);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(target.port);
      inet_pton(AF_INET6, target.host.c_str(), &a->sin6_addr);
      a->sin6_scope_id = scope;
      c.length = sizeof(sockaddr_in6);
    }
    out.push_back(c);
    return out;
  }
  auto found = look_up(target.host, looked_up_by);
  if (!found) return std::unexpected(std::move(found.error()));
  for (const addrinfo* ai = found->get(); ai != nullptr; ai = ai->ai_next) {
    // Everything past this line that is not IPv4 is treated as IPv6, so other families must be
    // dropped here.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Candidate c;
    std::memcpy(&c.address, ai->ai_addr, ai->ai_addrlen);
    c.length = static_cast<socklen_t>(ai->ai_addrlen);
    // The resolver was asked for no service, so its addresses carry no port yet.
    if (ai->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&c.address)->sin_port = htons(target.port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&c.address)->sin6_port = htons(target.port);
    }
    out.push_back(c);
  }
  return out;
}

// The candidate's address as text, without its port ("192.0.2.10",
// "fd25:250::2", "fe80::1%2").
std::string address_text(const Candidate& candidate) {
  char text[INET6_ADDRSTRLEN] = {};
  if (candidate.address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&candidate.address)->sin_addr, text, sizeof text);
    return text;
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&candidate.address);
  inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  std::string shown = text;
  if (a->sin6_scope_id != 0) shown.append("%").append(std::to_string(a->sin6_scope_id));
  return shown;
}

// One bounded connect attempt: a non-blocking connect, a wait for its end,
// and the socket back in blocking mode.
std::expected<Socket, IoError> connect_one(const Candidate& candidate, const Deadline& connected_by,
                                           std::chrono::milliseconds unacknowledged_timeout) {
  Socket socket(platform::open_socket(candidate.address.ss_family));
  if (socket.native() == Socket::invalid) return std::unexpected(last_os_error());
  if (!platform::set_blocking(socket.native(), false)) return std::unexpected(last_os_error());
  const auto* address = reinterpret_cast<const sockaddr*>(&candidate.address);
  if (::connect(socket.native(), address, candidate.length) != 0) {
    // Read at once, before another socket call can replace it.
    const int error = platform::last_socket_error();
    if (!platform::connect_in_progress(error)) return std::unexpected(io_error_from_os(error));
    auto connected = wait_socket(socket.native(), false, true, connected_by);
    if (!connected) return std::unexpected(std::move(connected.error()));
    // Writable means only that the attempt has ended, well or badly; SO_ERROR tells which, with 0
    // for connected.
    int so_error = 0;
    socklen_t length = sizeof so_error;
    if (getsockopt(socket.native(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error),
                   &length) != 0) {
      return std::unexpected(io_error_from_os(platform::last_socket_error()));
    }
    if (so_error != 0) return std::unexpected(io_error_from_os(so_error));
  }
  if (!platform::set_blocking(socket.native(), true)) return std::unexpected(last_os_error());
  platform::tune_connection(socket.native(), unacknowledged_timeout);
  return socket;
}

}  // namespace

std::expected<Socket, ErrorRecord> connect_to(std::string_view target_text, const Deadline& connect_by,
                                              std::chrono::milliseconds unacknowledged_timeout) {
  platform::ensure_sockets();
  step::Connecting attempt;
  auto target = parse_connect_target(target_text);
  if (!target) return std::unexpected(ErrorRecord(std::move(target.error()), std::move(attempt)));
  // Set before the look-up, so that a look-up that fails is recorded as one too.
  attempt.looked_up = target->form == ConnectTarget::Form::host_name;
  auto candidates = candidates_for(*target, connect_by);
  if (!candidates) return std::unexpected(ErrorRecord(std::move(candidates.error()), std::move(attempt)));
  // The loop below reads its first candidate unchecked and relies on this return.
  if (candidates->empty()) {
    return std::unexpected(
        ErrorRecord(fixed_io_error(ErrorKind::invalid_input, "could not resolve to any addresses"), std::move(attempt)));
  }
  // The error of the last attempt is the one reported.
  for (std::size_t i = 0;; ++i) {
    // Each address gets a renewed deadline, so one that never answers does not use up the time of
    // the next.
    auto tried = connect_one((*candidates)[i], connect_by.renewed(), unacknowledged_timeout);
    if (tried) return std::move(*tried);
    // The only way out on failure: with three candidates, failures at i = 0 and 1 go on, and at i
    // = 2, 2 + 1 equals the size and the third error is returned.
    if (i + 1 == candidates->size()) {
      if (attempt.looked_up) {
        for (const Candidate& candidate : *candidates) attempt.addresses.push_back(address_text(candidate));
      }
      return std::unexpected(ErrorRecord(std::move(tried.error()), std::move(attempt)));
    }
  }
}

}  // namespace kr250
