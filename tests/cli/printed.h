#pragma once
// What a command printed: its standard output and error, captured.

#include <gtest/gtest.h>

#include <string>

namespace quelt::cli {

struct Printed {
  std::string out;
  std::string err;
};

// Runs `command` with standard output and error captured.
template <class Command>
Printed printed_by(Command&& command) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  command();
  Printed printed;
  printed.out = ::testing::internal::GetCapturedStdout();
  printed.err = ::testing::internal::GetCapturedStderr();
  return printed;
}

}  // namespace quelt::cli
