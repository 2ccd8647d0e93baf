#pragma once
// A network of a test's own, for roads that need a port of a fixed number
// free (mihomo's usual control port, the default a fresh store names): a
// network namespace whose only interface is its loopback, brought up, so
// that every port is free there, and no other run on the machine can hold
// one of them or meet one the test holds.
//
// Needs root. The calling thread enters the namespace for the object's life
// and goes back to the one it came from at the end. Sockets it opens
// meanwhile, threads it creates and programs it starts stay in the
// namespace (and keep it alive until they end); threads created earlier
// stay outside. So make the object first, then the servers, cores and
// programs of the test, and end them before it. Abstract Unix socket names
// belong to the namespace too: a machine-wide claim made inside holds
// nothing outside.

#include <string>

#include "platform/fs.h"

namespace quelt::testing {

class PrivateNetwork {
 public:
  PrivateNetwork();
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Empty once the thread is inside, else why it is not (no root, a machine
  // that refuses namespaces): the text for GTEST_SKIP.
  const std::string& failure() const { return failure_; }

 private:
  fs::UniqueFd machine_;  // the namespace the thread came from
  bool entered_ = false;
  std::string failure_;
};

}  // namespace quelt::testing
