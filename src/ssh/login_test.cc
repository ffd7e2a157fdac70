#include "ssh/login.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace kr250 {
namespace {

// libssh2's callbacks hold the session's receive gate: the log-in builds it
// in place, and it is never moved.
static_assert(!std::is_move_assignable_v<DeviceSession>);
static_assert(!std::is_move_constructible_v<DeviceSession>);

}  // namespace
}  // namespace kr250
