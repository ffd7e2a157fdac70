// A scripted device for the unit tests of the channel, command and SCP code:
// a SessionCalls that answers as a device's SSH server would, on the fake
// clock. The device acts only when the program waits for it: each wait is
// one of its turns, in which it returns window and takes the next step of
// its script whose condition holds; a wait in which it does nothing lasts
// until the wait's deadline.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fake_clock_test.h"
#include "platform/socket.h"
#include "ssh/device_session.h"
#include "ssh/session_calls.h"

namespace kr250::test {

class FakeDevice final : public SessionCalls {
 public:
  // One session channel, as the device holds it.
  struct Channel {
    // What the device has sent and this side has not read yet.
    std::string out;
    std::string err;
    bool eof = false;
    bool closed = false;
    std::optional<int> exit_status;
    std::optional<std::string> exit_signal;
    // The answer to the exec request: 0 accepted, else libssh2's code of the
    // refusal; none while the device has not answered.
    std::optional<int> exec_answer = 0;
    // A read fails with this code (a connection that broke).
    std::optional<int> read_error;
    // What the device still takes, the most it grants, and how much it
    // returns on each of its turns.
    unsigned long window = 2 * 1024 * 1024;
    unsigned long granted = 2 * 1024 * 1024;
    unsigned long returns_per_turn = ULONG_MAX;

    // What this side did.
    std::optional<std::string> command;
    std::string written;
    bool eof_sent = false;
    bool close_sent = false;
    // The most of the window that was ever unreturned at a write.
    unsigned long most_unreturned = 0;
  };

  // A step of the device's script: taken on the first turn on which `when`
  // holds (always, when empty).
  struct Step {
    std::function<bool()> when;
    std::function<void()> act;
  };

  // The channels it opens, in order; further ones are made as they are asked.
  std::deque<Channel> channels;
  std::deque<Step> script;
  // How long one of its turns lasts on the fake clock.
  SteadyClock::duration turn = std::chrono::milliseconds(1);
  // How many channel requests it refuses before it opens any.
  int refused_opens = 0;
  std::string banner_text = "SSH-2.0-dropbear_2022.83";
  // What the socket tells of the connection's round trip.
  std::optional<std::chrono::microseconds> round_trip_time;
  // The calls of note, in order ("open 0", "exec 0 reboot", "free 0 given up").
  std::vector<std::string> log;
  // The session's link, which tells whether the connection was given up.
  const LinkWatch* link = nullptr;

  [[nodiscard]] int opened() const { return opened_; }

  LIBSSH2_CHANNEL* channel_open(std::string_view, unsigned, unsigned) override {
    if (refused_opens > 0) {
      --refused_opens;
      last_errno_ = LIBSSH2_ERROR_CHANNEL_FAILURE;
      log.push_back("refuse open");
      return nullptr;
    }
    if (static_cast<std::size_t>(opened_) == channels.size()) channels.emplace_back();
    log.push_back("open " + std::to_string(opened_));
    return handle(opened_++);
  }
  int last_errno() override { return last_errno_; }
  void clear_last_error() override { last_errno_ = 0; }
  int block_directions() override { return LIBSSH2_SESSION_BLOCK_INBOUND; }
  SshError error(int rc) override { return SshError{rc, std::string(ssh_code_text(rc))}; }
  SshError missing_object() override { return error(last_errno_); }
  std::string_view banner() override { return banner_text; }
  int keepalive_send(int interval_s, int* seconds_to_next) override {
    *seconds_to_next = interval_s;
    return 0;
  }

  std::optional<std::chrono::microseconds> round_trip() override { return round_trip_time; }
  bool nothing_in_flight() override { return true; }
  std::expected<void, IoError> wait_socket(bool, bool, const Deadline& deadline) override {
    if (deadline.passed()) return std::unexpected(timed_out_error());
    if (take_turn()) {
      fake_now += turn;
      return {};
    }
    fake_now = std::max(fake_now, deadline.at());
    return std::unexpected(timed_out_error());
  }

  long long read(LIBSSH2_CHANNEL* handle, int stream, char* buffer, std::size_t size) override {
    Channel& c = of(handle);
    if (c.read_error) return *c.read_error;
    std::string& data = stream == 0 ? c.out : c.err;
    if (size == 0 || data.empty()) return c.eof || c.closed ? 0 : LIBSSH2_ERROR_EAGAIN;
    const std::size_t n = std::min(size, data.size());
    std::memcpy(buffer, data.data(), n);
    data.erase(0, n);
    return static_cast<long long>(n);
  }
  long long write(LIBSSH2_CHANNEL* handle, int, const char* data, std::size_t size) override {
    // A connection given up takes everything unsent.
    if (link != nullptr && link->abandoned()) return static_cast<long long>(size);
    Channel& c = of(handle);
    c.most_unreturned = std::max(c.most_unreturned, c.granted - c.window);
    const std::size_t n = std::min<std::size_t>({size, c.window, 32768});
    if (n == 0) return LIBSSH2_ERROR_EAGAIN;
    c.written.append(data, n);
    c.window -= static_cast<unsigned long>(n);
    return static_cast<long long>(n);
  }
  unsigned long write_window(LIBSSH2_CHANNEL* handle) override { return of(handle).window; }
  unsigned long queued(LIBSSH2_CHANNEL* handle) override { return of(handle).out.size() + of(handle).err.size(); }
  int eof(LIBSSH2_CHANNEL* handle) override { return of(handle).eof || of(handle).closed ? 1 : 0; }
  long long flush_extended(LIBSSH2_CHANNEL*) override { return 0; }
  int send_eof(LIBSSH2_CHANNEL* handle) override {
    of(handle).eof_sent = true;
    return 0;
  }
  int wait_eof(LIBSSH2_CHANNEL* handle) override { return eof(handle) == 1 ? 0 : LIBSSH2_ERROR_EAGAIN; }
  int close(LIBSSH2_CHANNEL* handle) override {
    of(handle).close_sent = true;
    return 0;
  }
  int wait_closed(LIBSSH2_CHANNEL* handle) override { return of(handle).closed ? 0 : LIBSSH2_ERROR_EAGAIN; }
  // Freeing a channel that the device has not closed would wait for its
  // close, unless the connection was given up.
  int free(LIBSSH2_CHANNEL* handle) override {
    const bool given_up = link != nullptr && link->abandoned();
    log.push_back("free " + std::to_string(index(handle)) + (given_up ? " given up" : ""));
    return of(handle).closed || given_up ? 0 : LIBSSH2_ERROR_EAGAIN;
  }
  int exec(LIBSSH2_CHANNEL* handle, std::optional<std::string_view> command) override {
    Channel& c = of(handle);
    if (command) {
      c.command = std::string(*command);
      log.push_back("exec " + std::to_string(index(handle)) + " " + *c.command);
    }
    return c.exec_answer ? *c.exec_answer : LIBSSH2_ERROR_EAGAIN;
  }
  std::optional<int> exit_status(LIBSSH2_CHANNEL* handle) override { return of(handle).exit_status; }
  std::optional<std::string> exit_signal(LIBSSH2_CHANNEL* handle) override { return of(handle).exit_signal; }

 private:
  LIBSSH2_CHANNEL* handle(int i) { return reinterpret_cast<LIBSSH2_CHANNEL*>(&channels[static_cast<std::size_t>(i)]); }
  Channel& of(LIBSSH2_CHANNEL* handle) { return *reinterpret_cast<Channel*>(handle); }
  int index(LIBSSH2_CHANNEL* handle) {
    for (int i = 0; i < opened_; ++i) {
      if (this->handle(i) == handle) return i;
    }
    return -1;
  }

  // Returns window and takes the next step that is due; whether it did
  // anything.
  bool take_turn() {
    bool acted = false;
    for (Channel& c : channels) {
      if (c.window >= c.granted || c.returns_per_turn == 0) continue;
      c.window = c.granted - c.window > c.returns_per_turn ? c.window + c.returns_per_turn : c.granted;
      acted = true;
    }
    const auto due = std::find_if(script.begin(), script.end(), [](const Step& s) { return !s.when || s.when(); });
    if (due == script.end()) return acted;
    const auto act = due->act;
    script.erase(due);
    act();
    return true;
  }

  int opened_ = 0;
  int last_errno_ = 0;
};

// A session on a scripted device, and the run's failing state it reads.
struct ScriptedDevice {
  bool failing = false;
  FakeDevice device;
  DeviceSession session{failing, device};

  ScriptedDevice() { device.link = &session.link(); }
};

// Tests on the fake clock, each case on a ScriptedDevice of its own.
class ScriptedDeviceTest : public FakeClockTest {
 protected:
  // `budget` from now on the fake clock.
  static Deadline after(SteadyClock::duration budget) { return Deadline::after(budget, &fake_clock); }
};

}  // namespace kr250::test
