/*
 * Keeps the fallback port in a single relaxed atomic, which orders no other memory around it.
 */
#include "engine/api_port_hint.h"

#include <atomic>

namespace quelt::engine {
namespace {

std::atomic<std::uint16_t> hint{0};

}  // namespace

std::uint16_t api_port_hint() { return hint.load(std::memory_order_relaxed); }

void set_api_port_hint(std::uint16_t port) { hint.store(port, std::memory_order_relaxed); }

}  // namespace quelt::engine
