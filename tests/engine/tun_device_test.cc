/*
 * Tests ensure_tun_device, which makes sure the TUN device node exists before a TUN start. It does
 * nothing when the node is present. Otherwise it runs modprobe tun, and if the node is still
 * missing it runs mknod for a character device, logging each step. The fixture points the node at
 * net/tun in a temporary directory and polls every millisecond. Each test installs its own
 * recording modprobe and mknod scripts.
 */
#include "engine/tun_device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "support/log_capture.h"
#include "support/recording_script.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

class TunDeviceTest : public ::testing::Test {
 protected:
  TunDeviceTest() {
    EngineContext& context = test_context_.context();
    context.tun.device = node();
    // A 1 ms poll keeps the wait for the node after modprobe short.
    context.timings.tun_device_poll = std::chrono::milliseconds(1);
  }

  std::filesystem::path node() const { return dir_ / "net" / "tun"; }

  // Fakes for modprobe and mknod, recording their runs.
  void use_tools(std::string_view modprobe_body, std::string_view mknod_body) {
    modprobe_.emplace(dir_.path(), "modprobe", modprobe_body);
    mknod_.emplace(dir_.path(), "mknod", mknod_body);
    test_context_.context().tools.modprobe = modprobe_->path();
    test_context_.context().tools.mknod = mknod_->path();
  }

  void ensure() { ensure_tun_device(test_context_.context(), "mihomo"); }

  testing::TempDir dir_;
  testing_support::EngineTestContext test_context_;
  std::optional<testing::RecordingScript> modprobe_;
  std::optional<testing::RecordingScript> mknod_;
  testing::LogCapture logs_;
};

TEST_F(TunDeviceTest, PresentNodeRunsNothing) {
  use_tools("exit 0", "exit 0");
  std::filesystem::create_directories(node().parent_path());
  // A regular file at the path counts as a present node.
  std::ofstream(node()).put('x');
  ensure();
  EXPECT_TRUE(modprobe_->runs().empty());
  EXPECT_TRUE(mknod_->runs().empty());
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(TunDeviceTest, NodeAppearingAfterModprobeNeedsNoMknod) {
  // The fake modprobe creates the node itself; it does not create the directory, so that is made
  // first.
  use_tools(": > \"" + node().string() + "\"", "exit 0");
  std::filesystem::create_directories(node().parent_path());
  ensure();
  // modprobe is run once with the single argument "tun".
  EXPECT_EQ(modprobe_->runs(), std::vector<std::string>{"tun"});
  EXPECT_TRUE(mknod_->runs().empty());
  EXPECT_TRUE(logs_.contains("[mihomo] modprobe tun 成功"));
}

TEST_F(TunDeviceTest, MissingNodeIsMadeWithMknodAndMode0600) {
  // The fake mknod ignores the device numbers and just creates $1 under umask 022, which would
  // give mode 0644.
  use_tools("echo 'modprobe: FATAL: Module tun not found' >&2; exit 1", "umask 022; : > \"$1\"");
  // net/ is not made here; the fake mknod only truncates $1, so the node appearing means its
  // directory existed before mknod ran.
  ensure();
  // mknod gets the node path, c, major 10 and minor 200.
  EXPECT_EQ(mknod_->runs(), std::vector<std::string>{node().string() + " c 10 200"});
  struct stat info {};
  ASSERT_EQ(::stat(node().c_str(), &info), 0);
  // The mode is 0600 although the fake's umask gives 0644, so ensure_tun_device sets the mode
  // itself.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(logs_.contains("[mihomo] " + node().string() + " 缺失,尝试自救"));
  EXPECT_TRUE(logs_.contains(
      "[mihomo] modprobe tun 退出码 Some(1): modprobe: FATAL: Module tun not found"));
  EXPECT_TRUE(logs_.contains("[mihomo] mknod " + node().string() + " 成功"));
}

TEST_F(TunDeviceTest, MissingModprobeFallsBackToMknodWhoseFailureIsLogged) {
  use_tools("exit 0", "echo 'mknod: Operation not permitted' >&2; exit 1");
  // With no modprobe path there is nothing to run, and mknod is the only attempt left.
  test_context_.context().tools.modprobe.clear();
  ensure();
  EXPECT_EQ(mknod_->runs().size(), 1u);
  EXPECT_TRUE(logs_.contains("[mihomo] modprobe 调用失败(将走 mknod 兜底): "));
  EXPECT_TRUE(
      logs_.contains("[mihomo] mknod 失败 stderr=mknod: Operation not permitted; "
                     "内核可能未编译 tun 模块,请改用 fake-ip/混合/标准兼容模式"));
  // mknod failed, so no node is left behind.
  EXPECT_FALSE(std::filesystem::exists(node()));
}

}  // namespace
}  // namespace quelt::engine
