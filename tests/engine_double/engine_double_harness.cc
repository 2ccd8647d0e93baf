#include "engine_double/engine_double_harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace quelt::testing {

std::unique_ptr<EngineDouble> EngineDouble::start(std::string_view config, Env env,
                                                  const std::filesystem::path& engine_dir) {
  std::unique_ptr<EngineDouble> engine(new EngineDouble());
  const auto bin = engine->dir_ / "bin";
  // An empty `engine_dir` gives the engine a data folder inside its own temporary directory.
  const auto data = engine_dir.empty() ? engine->dir_ / "data" : engine_dir;
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(data);
  std::filesystem::create_symlink(ENGINE_DOUBLE_PATH, bin / "mihomo");

  const char* path = std::getenv("PATH");
  // The inherited PATH stays after the bin folder; when none is set, "/usr/bin:/bin" follows
  // instead.
  env.emplace_back("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  process::SpawnOptions options{.stdin_mode = process::Stdio::pipe(),
                                .stdout_mode = process::Stdio::pipe(),
                                .stderr_mode = process::Stdio::inherit(),
                                .env_set = std::move(env)};
  auto child = process::spawn({"mihomo", "-f", "-", "-d", data.string()}, options);
  if (!child) {
    ADD_FAILURE() << "spawn mihomo: " << child.error().message();
    return nullptr;
  }
  engine->child_.emplace(std::move(*child));
  auto reader = engine->child_->take_stdout();
  // The thread holds a raw pointer to the engine; the destructor joins it, so it never runs past
  // the object.
  engine->reader_ = std::thread(
      [raw = engine.get(), r = std::move(*reader)]() mutable { raw->read_output(std::move(r)); });
  const auto written = engine->child_->write_stdin(config, kWaitLimit);
  // Returning null destroys the engine, whose destructor kills the child and joins the reader.
  if (!written) {
    ADD_FAILURE() << "write configuration: " << written.error().message();
    return nullptr;
  }
  return engine;
}

// Killing first closes the child's stdout, which lets `read_line` in the reader return so the join
// can finish.
EngineDouble::~EngineDouble() {
  if (child_) {
    (void)child_->kill(SIGKILL);
    (void)child_->wait();
  }
  if (reader_.joinable()) reader_.join();
}

void EngineDouble::read_output(process::PipeReader reader) {
  for (;;) {
    auto line = reader.read_line();
    // Stops on a read error, at end of output, or on an empty read.
    if (!line || !*line || (*line)->empty()) break;
    std::string text = std::move(**line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(text));
    changed_.notify_all();
  }
  std::lock_guard lock(mu_);
  // Marks the end of output so `wait_for_line` returns at once instead of waiting out its limit.
  output_ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> EngineDouble::wait_for_line(std::string_view needle,
                                                       std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // Each wake rescans every line, so a line printed before the call also matches; the first match
  // wins.
  changed_.wait_for(lock, limit, [&] {
    for (const std::string& line : lines_) {
      if (line.find(needle) != std::string::npos) {
        found = line;
        return true;
      }
    }
    return output_ended_;
  });
  return found;
}

std::vector<std::string> EngineDouble::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void EngineDouble::signal(int signal_number) {
  // Assumes a child is held, as any engine returned by `start` has one.
  const auto sent = child_->kill(signal_number);
  EXPECT_TRUE(sent.has_value()) << sent.error().message();
}

std::optional<process::ExitStatus> EngineDouble::wait_exit(std::chrono::milliseconds limit) {
  auto status = child_->wait_for(limit);
  if (!status) {
    ADD_FAILURE() << status.error().message();
    return std::nullopt;
  }
  return *status;
}

std::optional<process::ExitStatus> EngineDouble::exited() {
  auto status = child_->try_wait();
  // A failed `try_wait` also yields empty, the same as a child still running.
  return status ? *status : std::nullopt;
}

std::expected<http::HttpResponse, http::HttpError> api_request(std::uint16_t port,
                                                               std::string method,
                                                               std::string_view path,
                                                               std::string_view secret,
                                                               std::string body) {
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  if (!secret.empty()) {
    request.headers.push_back({"Authorization", "Bearer " + std::string(secret)});
  }
  if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  request.timeout = kWaitLimit;
  http::HttpClient client;
  return client.send(request);
}

}  // namespace quelt::testing
