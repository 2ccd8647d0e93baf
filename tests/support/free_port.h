#pragma once
// Ports for servers a test starts later, such as an engine whose ports are
// written into its configuration.

#include <cstdint>
#include <string>

namespace quelt::testing {

// A port nothing is bound to right now, outside the kernel's ephemeral range
// (net.ipv4.ip_local_port_range, read at each call): no other program's bind
// to port 0 or outgoing connection lands there before the test's server
// binds it. It is claimed machine-wide (port_claim_name) until the test has
// ended, so that tests running side by side, and a second run of the suite,
// do not hand it out meanwhile; a port handed out outside a test (suite
// set-up, a program without tests) stays claimed for the process's life.
// Fails the current test and returns 0 when no port is left.
std::uint16_t free_port();

// The abstract Unix socket name through which a process that handed out
// `port` holds it: "quelt-test-port-{port}".
std::string port_claim_name(std::uint16_t port);

}  // namespace quelt::testing
