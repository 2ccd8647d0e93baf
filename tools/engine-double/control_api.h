#pragma once
// The Clash-compatible control API of the stand-in engine, answered the way
// mihomo answers it (statuses and {"message": ...} bodies):
//   GET /version, GET /proxies, GET|PUT /proxies/{name},
//   GET /proxies/{name}/delay?url=&timeout=, GET|PATCH|PUT /configs,
//   DELETE /connections.
// With a secret configured, a request without "Authorization: Bearer
// <secret>" gets 401 {"message":"Unauthorized"}. Names in paths are
// percent-decoded. Scripted statuses (the ENGINE_DOUBLE_SCRIPT knob) are
// answered before the real handling.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace engine_double {

class EngineLog;
class EngineState;
class ScriptedStatuses;
struct EngineConfig;

struct ControlApiHooks {
  // A configuration reloaded through PUT /configs, already in force in the
  // state; the owner applies what lives outside it (mixed port, log level).
  std::function<void(const EngineConfig&)> reloaded;
  // DELETE /connections.
  std::function<void()> close_connections;
};

// What the test knobs change in the control API.
struct ControlApiTuning {
  // Per proxy name: the delay test waits this long before it measures; a
  // pause that reaches the request's limit ends in the 504 of a timeout.
  std::map<std::string, std::chrono::milliseconds, std::less<>> delay_pause;
  // Per "METHOD /path": the answer waits this long (after the secret check).
  std::map<std::string, std::chrono::milliseconds, std::less<>> answer_pause;
  // Per "METHOD /path": the answer waits until this file exists (after the
  // pause).
  std::map<std::string, std::string, std::less<>> answer_hold;
  // Threads answering requests; none: the server library's default.
  std::optional<std::size_t> workers;
};

class ControlApi {
 public:
  // Borrows everything; all of it must outlive this object.
  ControlApi(EngineState& state, EngineLog& log, ScriptedStatuses& script, ControlApiHooks hooks,
             ControlApiTuning tuning = {});
  ~ControlApi();
  ControlApi(const ControlApi&) = delete;
  ControlApi& operator=(const ControlApi&) = delete;

  // Binds host:port and serves on threads of its own. Returns the bound port
  // or the listen error in Go's wording. Call once.
  [[nodiscard]] std::expected<std::uint16_t, std::string> start(const std::string& host,
                                                                std::uint16_t port);
  // Stops serving and joins the threads. Idempotent.
  void stop();

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  EngineState& state_;
  EngineLog& log_;
  ScriptedStatuses& script_;
  const ControlApiHooks hooks_;
  const ControlApiTuning tuning_;
  std::unique_ptr<httplib::Server> server_;
  std::mutex lifecycle_mu_;                // serialises start() and stop()
  std::thread listener_;                   // guarded by lifecycle_mu_
  std::atomic<bool> listen_done_ = false;  // the listen loop has returned
};

}  // namespace engine_double
