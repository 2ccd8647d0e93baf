/*
 * Checks the logging layer: how Field renders numbers, integers and bools with a kind tag, level
 * names, and the process-wide registry of outputs and the filter that decide which events are
 * written. As these tests use it, a LogCapture registers itself as an output for its lifetime and
 * records each event and its rendered line. Other tests show that an output logging from inside
 * write() is not recursed into, that a throwing output does not stop delivery, and that concurrent
 * emits survive outputs being added and removed.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "support/log_capture.h"

namespace quelt::log {
namespace {

using quelt::testing::LogCapture;

// Floats render like Rust's Display: integral values carry no ".0", digits are the shortest that
// round-trip, and no exponent is used (1e20 is written out in full).
TEST(LogField, FloatRendersLikeRustDisplay) {
  struct Row {
    double value;
    const char* text;
  };
  const Row rows[] = {
      {1.5, "1.5"},
      {2.0, "2"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-3.25, "-3.25"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const Field f("v", row.value);
    EXPECT_EQ(f.kind, Field::Kind::Float);
    EXPECT_EQ(f.text, row.text);
  }
}

// The largest double has 17 significant digits followed by 292 zeros, 309 digits in all. The
// smallest subnormal has 323 zeros after the point before its 5.
TEST(LogField, ExtremeFloatsKeepAllDigitsWithoutExponent) {
  const Field max("v", std::numeric_limits<double>::max());
  EXPECT_EQ(max.text, "17976931348623157" + std::string(292, '0'));
  const Field tiny("v", 5e-324);
  EXPECT_EQ(tiny.text, "0." + std::string(323, '0') + "5");
}

// Signed types map to Integer and unsigned ones, size_t included, to Unsigned, each with its full
// decimal text.
TEST(LogField, IntegersAndBoolsKeepTheirKind) {
  const Field neg("n", -42);
  EXPECT_EQ(neg.kind, Field::Kind::Integer);
  EXPECT_EQ(neg.text, "-42");
  const Field big("n", std::numeric_limits<unsigned long long>::max());
  EXPECT_EQ(big.kind, Field::Kind::Unsigned);
  EXPECT_EQ(big.text, "18446744073709551615");
  const Field small("n", std::numeric_limits<long long>::min());
  EXPECT_EQ(small.text, "-9223372036854775808");
  const Field size("n", std::size_t{7});
  EXPECT_EQ(size.kind, Field::Kind::Unsigned);
  const Field flag("b", false);
  EXPECT_EQ(flag.kind, Field::Kind::Bool);
  EXPECT_EQ(flag.text, "false");
}

TEST(LogLevel, Names) {
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
  EXPECT_EQ(level_name(Level::Debug), "DEBUG");
  EXPECT_EQ(level_name(Level::Info), "INFO");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Error), "ERROR");
}

// With no output registered, every level is disabled. Once a capture is registered, even Trace
// passes the default filter.
TEST(LogEmit, NothingIsEnabledWithoutAnOutput) {
  EXPECT_FALSE(enabled(Level::Error, "t"));
  LogCapture capture;
  EXPECT_TRUE(enabled(Level::Trace, "t"));
}

TEST(LogEmit, CaptureRendersLinesInOrder) {
  LogCapture capture;
  // A line is the level, the target and a colon, the message, then key=value pairs separated by
  // spaces; string values are not quoted, so "name=x y" contains a space.
  info("proxy_config::crypto", "[Crypto] 开始", {{"plain_len", 12}, {"ok", true}, {"name", "x y"}});
  warn("a::b", "second");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "INFO proxy_config::crypto: [Crypto] 开始 plain_len=12 ok=true name=x y",
                "WARN a::b: second",
            }));
  ASSERT_EQ(capture.find("开始").size(), 1u);
  // Captured events keep their fields' kinds, not just the rendered text.
  EXPECT_EQ(capture.find("开始")[0].fields[0].kind, Field::Kind::Integer);
  EXPECT_TRUE(capture.contains("a::b: sec"));
  capture.clear();
  EXPECT_TRUE(capture.events().empty());
}

// Passes Warn and above for every target, and every level for the "loud" target.
class DenyBelowWarnOutsideTarget : public Filter {
 public:
  bool enabled(Level level, std::string_view target) const override {
    return level >= Level::Warn || target == "loud";
  }
};

TEST(LogEmit, FilterDecidesWhatReachesOutputs) {
  LogCapture capture;
  set_filter(std::make_shared<DenyBelowWarnOutsideTarget>());
  debug("quiet", "dropped");
  debug("loud", "kept");
  error("quiet", "kept too");
  EXPECT_FALSE(enabled(Level::Info, "quiet"));
  // Passing nullptr restores the default filter, which lets the next debug event through.
  set_filter(nullptr);
  debug("quiet", "after reset");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"DEBUG loud: kept", "ERROR quiet: kept too",
                                                       "DEBUG quiet: after reset"}));
}

// While inner lives, both captures receive each event; after it is destroyed only outer does, and
// once outer is gone nothing is enabled.
TEST(LogEmit, RemovedOutputReceivesNothingMore) {
  auto outer = std::make_unique<LogCapture>();
  {
    LogCapture inner;
    info("t", "both");
    EXPECT_EQ(inner.lines().size(), 1u);
  }
  info("t", "outer only");
  EXPECT_EQ(outer->lines(), (std::vector<std::string>{"INFO t: both", "INFO t: outer only"}));
  outer.reset();
  EXPECT_FALSE(enabled(Level::Error, "t"));
}

// Logs from inside write(): the nested event must be dropped, not recursed into.
class ReentrantOutput : public Output {
 public:
  void write(const Event&) override {
    // writes counts the calls, so the test can check that the nested error() was not delivered
    // back into this output.
    ++writes;
    error("nested", "from inside an output");
  }
  std::atomic<int> writes = 0;
};

class ThrowingOutput : public Output {
 public:
  void write(const Event&) override { throw std::runtime_error("broken output"); }
};

// Both outputs are removed before the test ends. The capture sees only the one event, so neither
// the nested error nor the exception reaches it.
TEST(LogEmit, ReentrantAndThrowingOutputsAreContained) {
  auto reentrant = std::make_shared<ReentrantOutput>();
  const OutputId a = add_output(reentrant);
  const OutputId b = add_output(std::make_shared<ThrowingOutput>());
  LogCapture capture;
  info("t", "once");
  remove_output(a);
  remove_output(b);
  EXPECT_EQ(reentrant->writes, 1);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"INFO t: once"}));
}

TEST(LogEmit, ConcurrentEmitAndInstallLoseNothing) {
  LogCapture capture;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::atomic<bool> stop = false;
  // Repeatedly registers and removes a short-lived capture while the emitters run, so the output
  // list keeps changing under them.
  std::thread churn([&] {
    while (!stop) {
      LogCapture transient;
    }
  });
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) info("t", "m", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& e : emitters) e.join();
  stop = true;
  churn.join();
  // 4 threads times 500 events is 2000, all of which the long-lived capture must have received.
  EXPECT_EQ(capture.events().size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace quelt::log
