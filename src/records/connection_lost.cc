/*
 * Renders a lost connection as one line of text, with the phase and cause turned into fixed words
 * and the package figures added for a transfer alone.
 */
#include "records/connection_lost.h"

#include "records/render.h"

namespace kr250 {

std::string_view phase_name(RunPhase phase) {
  switch (phase) {
    case RunPhase::transfer: return "transfer";
    case RunPhase::unpack: return "unpack command";
    case RunPhase::install: return "install command";
  }
  // Reached just by a value outside the enum. Without a default case, compilers can warn when a
  // new phase has no name here.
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
  // In the other phases the figures keep their default of 0, which would read as a package of no
  // bytes.
  if (error.phase == RunPhase::transfer) {
    writer.field("package_sent", static_cast<std::int64_t>(error.package_sent))
        .field("package_size", static_cast<std::int64_t>(error.package_size));
  }
  return writer.finish();
}

}  // namespace kr250
