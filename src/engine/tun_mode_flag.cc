#include "engine/tun_mode_flag.h"

#include <atomic>

namespace quelt::engine {
namespace {

// One byte the whole process shares by design: every reader asks "is the
// machine's traffic in our tunnel right now", whichever manager put it there.
std::atomic<bool> g_tun_mode_active{false};

}  // namespace

bool tun_mode_active() { return g_tun_mode_active.load(std::memory_order_acquire); }

void set_tun_mode_active(bool active) {
  g_tun_mode_active.store(active, std::memory_order_release);
}

}  // namespace quelt::engine
