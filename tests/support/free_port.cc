#include "support/free_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/dead_port.h"
#include "support/machine_claim.h"

namespace quelt::testing {
namespace {

// Below this lie the program's own ports and the searches it makes from
// them (2080 and 9092 up for a standby engine, 9091 for the control API),
// and most well-known services: a test server there would meet them.
constexpr std::uint32_t kLowestPort = 10000;
constexpr std::uint32_t kHighestPort = 65535;

struct PortSpan {
  std::uint32_t first = 0;
  std::uint32_t last = 0;  // inclusive; first > last: empty
  std::uint32_t size() const { return first > last ? 0 : last - first + 1; }
};

// The range bind to port 0 and outgoing connections draw from; Linux's
// default where it cannot be read.
PortSpan ephemeral_range() {
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  if (file >> first >> last && first <= last) return {first, last};
  return {32768, 60999};
}

// The ports from kLowestPort up that the ephemeral range leaves out. A
// range that leaves none out gives the whole span: no port is safe there,
// and the claim and the bind check still keep the suite's own runs apart.
std::vector<PortSpan> candidate_spans() {
  const PortSpan ephemeral = ephemeral_range();
  std::vector<PortSpan> spans;
  if (ephemeral.first > kLowestPort) spans.push_back({kLowestPort, ephemeral.first - 1});
  if (ephemeral.last < kHighestPort) {
    spans.push_back({std::max(ephemeral.last + 1, kLowestPort), kHighestPort});
  }
  std::erase_if(spans, [](const PortSpan& span) { return span.size() == 0; });
  if (spans.empty()) spans.push_back({kLowestPort, kHighestPort});
  return spans;
}

std::uint16_t nth_candidate(const std::vector<PortSpan>& spans, std::uint32_t index) {
  for (const PortSpan& span : spans) {
    if (index < span.size()) return static_cast<std::uint16_t>(span.first + index);
    index -= span.size();
  }
  return 0;
}

// The claims of the ports handed out. Those of a test go when a later test
// asks for a port (the earlier test's servers are gone by then).
struct Claims {
  std::mutex mu;
  const ::testing::TestInfo* test = nullptr;  // guarded by mu
  std::vector<NameHold> of_test;              // guarded by mu
  std::vector<NameHold> of_process;           // guarded by mu
};

Claims& claims() {
  static Claims all;
  return all;
}

}  // namespace

std::uint16_t free_port() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  Claims& held = claims();
  std::lock_guard lock(held.mu);
  if (test != held.test) {
    held.of_test.clear();
    held.test = test;
  }

  static std::mt19937 random(std::random_device{}());  // guarded by held.mu
  const std::vector<PortSpan> spans = candidate_spans();
  std::uint32_t total = 0;
  for (const PortSpan& span : spans) total += span.size();
  // From a random start, every candidate once: a port is handed out as long
  // as one is both unclaimed and unbound.
  const std::uint32_t start = std::uniform_int_distribution<std::uint32_t>(0, total - 1)(random);
  for (std::uint32_t step = 0; step < total; ++step) {
    const std::uint16_t port = nth_candidate(spans, (start + step) % total);
    auto claim = NameHold::take(port_claim_name(port));
    // Where no name can be made at all, the bind check alone decides.
    if (!claim && claim.error() == NameClaim::held) continue;
    if (!DeadPort::take(port)) continue;  // bound by someone: not free
    if (claim) (test != nullptr ? held.of_test : held.of_process).push_back(std::move(*claim));
    return port;
  }
  ADD_FAILURE() << "no free port outside the ephemeral range";
  return 0;
}

std::string port_claim_name(std::uint16_t port) {
  return "quelt-test-port-" + std::to_string(port);
}

}  // namespace quelt::testing
