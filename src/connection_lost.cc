/*
 * Words a lost connection for two uses: render builds a compact record from the short names, and
 * hint_for builds advice from the longer cause_words. In both, the phase decides what is said, and
 * the byte counts appear for the transfer alone. The switches have no default, so a compiler can
 * warn about an enumerator left out; the return after each serves a value outside the enum.
 */
#include "connection_lost.h"

#include "render.h"

namespace kr250 {
namespace {

// Each text is a clause without capital or full stop, because hint_for sets it between a colon and
// a semicolon.
std::string_view cause_words(LossCause cause) {
  switch (cause) {
    case LossCause::silent:
      return "the device stopped answering (a pulled cable, a lost link, or a device without power)";
    case LossCause::reset: return "the device reset the connection (it may have restarted on its own)";
    case LossCause::closed: return "the device closed the connection (its SSH server ended, or it is shutting down)";
  }
  return {};
}

}  // namespace

std::string_view phase_name(RunPhase phase) {
  switch (phase) {
    case RunPhase::transfer: return "transfer";
    case RunPhase::unpack: return "unpack command";
    case RunPhase::install: return "install command";
  }
  return {};
}

std::string_view cause_name(LossCause cause) {
  switch (cause) {
    case LossCause::silent: return "stopped answering";
    case LossCause::reset: return "reset";
    case LossCause::closed: return "closed";
  }
  return {};
}

std::string render(const ConnectionLost& error) {
  RecordWriter writer("ConnectionLost");
  writer.text_field("phase", phase_name(error.phase))
      .text_field("cause", cause_name(error.cause))
      .field("silent_s", error.silent_s);
  // In the other phases the counts may still be their default 0, which would read as if nothing
  // had been sent.
  if (error.phase == RunPhase::transfer) {
    writer.field("package_sent", static_cast<std::int64_t>(error.package_sent))
        .field("package_size", static_cast<std::int64_t>(error.package_size));
  }
  return writer.finish();
}

std::string hint_for(const ConnectionLost& error) {
  // Copied into a std::string so that the + chains below can join it.
  const std::string cause(cause_words(error.cause));
  switch (error.phase) {
    case RunPhase::transfer:
      return "the connection was lost during the transfer, after " + std::to_string(error.package_sent) +
             " of " + std::to_string(error.package_size) + " bytes of the package had been sent: " + cause +
             "; nothing ran on the device: run the update again once the device answers";
    case RunPhase::unpack:
      return "the connection was lost while the unpack command ran: " + cause +
             "; the package is on the device, but the install did not start: run the update again once "
             "the device answers";
    // The outcome on the device is unknown here, so the check comes before the advice to run
    // again; the two earlier phases end before the install starts.
    case RunPhase::install:
      return "the connection was lost while the install command ran: " + cause +
             "; the install may have finished, failed or still be running on the device: check the "
             "device (the release's version page, or its install log) before you run the update again, "
             "since another run starts a second install";
  }
  return cause;
}

}  // namespace kr250
