#include "control_api.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "config.h"
#include "delay.h"
#include "engine_log.h"
#include "engine_state.h"
#include "knobs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/url.h"
#include "socket_util.h"
#include "version.h"

namespace engine_double {
namespace {

using Json = quelt::json::Value;

// A client that keeps an idle connection open would hold up stop() for this
// long.
constexpr time_t kKeepAliveSeconds = 1;

void reply(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  // Go's encoder ends the document with a line feed.
  response.set_content(quelt::json::dump(body) + "\n", "application/json");
}

void reply_message(httplib::Response& response, int status, std::string_view message) {
  reply(response, status, Json{{"message", message}});
}

void reply_no_content(httplib::Response& response) { response.status = 204; }

// The body as a JSON object; empty when it is not one.
std::optional<Json> json_object(const std::string& body) {
  auto value = quelt::json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// Query parameters, first value of each, decoded as a query string is ('+'
// is a space).
std::map<std::string, std::string, std::less<>> parse_query(std::string_view query) {
  std::map<std::string, std::string, std::less<>> params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string pair(query.substr(0, amp));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    for (char& c : pair) {
      if (c == '+') c = ' ';
    }
    const std::size_t eq = pair.find('=');
    std::string name = quelt::url::url_decode_component(pair.substr(0, eq));
    std::string value =
        eq == std::string::npos ? "" : quelt::url::url_decode_component(pair.substr(eq + 1));
    params.try_emplace(std::move(name), std::move(value));
  }
  return params;
}

// The engine reads the delay limit as a 16-bit signed decimal number.
std::optional<int> parse_timeout(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < -32768 ||
      value > 32767) {
    return std::nullopt;
  }
  return value;
}

// "Bearer <secret>" exactly, split at the first space as the engine does.
bool authorized(const httplib::Request& request, const std::string& secret) {
  if (secret.empty()) return true;
  const std::string header = request.get_header_value("Authorization");
  const std::size_t space = header.find(' ');
  if (space == std::string::npos) return false;
  return header.substr(0, space) == "Bearer" && header.substr(space + 1) == secret;
}

}  // namespace

ControlApi::ControlApi(EngineState& state, EngineLog& log, ScriptedStatuses& script,
                       ControlApiHooks hooks, ControlApiTuning tuning)
    : state_(state),
      log_(log),
      script_(script),
      hooks_(std::move(hooks)),
      tuning_(std::move(tuning)),
      server_(std::make_unique<httplib::Server>()) {
  if (tuning_.workers) {
    server_->new_task_queue = [workers = *tuning_.workers] {
      return new httplib::ThreadPool(workers);
    };
  }
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
    // At level debug every answered request is named, so a test can tell
    // which requests reached the engine and in which order.
    log_.debug("[API] " + request.method + " " + request.path + " " +
               std::to_string(response.status));
  };
  // One handler sees every request, so that routing, percent-decoding and
  // the secret check live in one place.
  server_->Get(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Post(".*", handler);
  server_->Delete(".*", handler);
  server_->set_keep_alive_timeout(kKeepAliveSeconds);
  // An answer goes out as head and body; without this the body waits for
  // the client's delayed ACK (about 40 ms), far slower than mihomo answers.
  server_->set_tcp_nodelay(true);
  // As Go's listeners: SO_REUSEADDR only. The library's default adds
  // SO_REUSEPORT, which would let a second engine, or another program of
  // the account, bind the same control port beside this one.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

ControlApi::~ControlApi() { stop(); }

std::expected<std::uint16_t, std::string> ControlApi::start(const std::string& host,
                                                            std::uint16_t port) {
  std::lock_guard lock(lifecycle_mu_);
  int bound = port;
  const bool ok =
      port == 0 ? (bound = server_->bind_to_any_port(host)) > 0 : server_->bind_to_port(host, port);
  if (!ok) {
    // The server keeps the system's reason to itself; asking the same
    // question again gets it.
    auto probe = listen_tcp(host, port);
    return std::unexpected(probe ? "listen tcp " + join_host_port(host, port) + ": bind failed"
                                 : probe.error());
  }
  listener_ = std::thread([this] {
    server_->listen_after_bind();
    listen_done_ = true;
  });
  return static_cast<std::uint16_t>(bound);
}

void ControlApi::stop() {
  std::lock_guard lock(lifecycle_mu_);
  if (!listener_.joinable()) return;
  // The server's stop() does nothing before its listen loop runs (and must
  // be called once only), so wait for the loop to run first.
  while (!listen_done_) {
    if (server_->is_running()) {
      server_->stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  listener_.join();
}

void ControlApi::handle(const httplib::Request& request, httplib::Response& response) {
  // Route on the raw target so an encoded "/" inside a name stays inside it.
  const std::string_view target = request.target;
  const std::size_t query_at = target.find('?');
  std::string_view raw_path = target.substr(0, query_at);
  const auto params =
      parse_query(query_at == std::string_view::npos ? "" : target.substr(query_at + 1));
  if (raw_path.size() > 1 && raw_path.back() == '/') raw_path.remove_suffix(1);
  std::vector<std::string> parts;  // decoded segments after the leading "/"
  for (std::string_view rest = raw_path.substr(raw_path.empty() ? 0 : 1); !rest.empty();) {
    const std::size_t slash = rest.find('/');
    parts.push_back(quelt::url::url_decode_component(rest.substr(0, slash)));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  const std::string& method = request.method;
  log_.debug("[API] " + method + " " + std::string(raw_path));

  if (!authorized(request, state_.secret())) return reply_message(response, 401, "Unauthorized");

  const std::string path = quelt::url::url_decode_component(raw_path);
  if (const auto pause = tuning_.answer_pause.find(method + " " + path);
      pause != tuning_.answer_pause.end()) {
    std::this_thread::sleep_for(pause->second);
  }
  if (const auto hold = tuning_.answer_hold.find(method + " " + path);
      hold != tuning_.answer_hold.end()) {
    while (!std::filesystem::exists(hold->second)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (const auto scripted = script_.next(method, path);
      scripted && (*scripted < 200 || *scripted > 299)) {
    return reply_message(response, *scripted,
                         quelt::http::reason_phrase(static_cast<std::uint16_t>(*scripted)));
  }

  const std::string_view first = parts.empty() ? std::string_view() : std::string_view(parts[0]);
  if (parts.empty() && method == "GET") return reply(response, 200, Json{{"hello", "mihomo"}});

  if (first == "version" && parts.size() == 1 && method == "GET") {
    return reply(response, 200, Json{{"meta", true}, {"version", kEngineVersion}});
  }

  if (first == "proxies") {
    if (parts.size() == 1 && method == "GET") return reply(response, 200, state_.proxies_json());
    if (parts.size() < 2 || parts.size() > 3)
      return reply_message(response, 404, "Resource not found");
    const std::string& name = parts[1];
    auto info = state_.proxy_json(name);
    if (!info) return reply_message(response, 404, "Resource not found");

    if (parts.size() == 3 && parts[2] == "delay" && method == "GET") {
      const auto timeout = parse_timeout(params.contains("timeout") ? params.at("timeout") : "");
      if (!timeout) return reply_message(response, 400, "Body invalid");
      const std::string url = params.contains("url") ? params.at("url") : "";
      const auto delay_target = state_.delay_target(name);
      if (!delay_target) return reply_message(response, 404, "Resource not found");
      std::chrono::milliseconds limit(*timeout);
      if (const auto pause = tuning_.delay_pause.find(name); pause != tuning_.delay_pause.end()) {
        const auto waited = std::clamp(pause->second, std::chrono::milliseconds(0), limit);
        std::this_thread::sleep_for(waited);
        limit -= waited;
      }
      const DelayOutcome outcome = measure_delay(*delay_target, url, limit);
      switch (outcome.kind) {
        case DelayOutcome::Kind::Ok:
          return reply(response, 200, Json{{"delay", outcome.delay.count()}});
        case DelayOutcome::Kind::Timeout:
          log_.debug("[API] delay test of " + name + " timed out: " + outcome.detail);
          return reply_message(response, 504, "Timeout");
        case DelayOutcome::Kind::Failed:
          log_.debug("[API] delay test of " + name + " failed: " + outcome.detail);
          return reply_message(response, 503, "An error occurred in the delay test");
      }
    }
    if (parts.size() == 2 && method == "GET") return reply(response, 200, *info);
    if (parts.size() == 2 && method == "PUT") {
      const auto body = json_object(request.body);
      if (!body || (body->contains("name") && !(*body)["name"].is_string())) {
        return reply_message(response, 400, "Body invalid");
      }
      const std::string member = body->value("name", "");
      switch (state_.select(name, member)) {
        case EngineState::SelectResult::Selected:
          return reply_no_content(response);
        case EngineState::SelectResult::NoSuchGroup:
          return reply_message(response, 404, "Resource not found");
        case EngineState::SelectResult::NotSelectable:
          return reply_message(response, 400, "Must be a Selector");
        case EngineState::SelectResult::NoSuchMember:
          return reply_message(response, 400, "Selector update error: proxy not exist");
      }
    }
    return reply_message(response, 405, "Method Not Allowed");
  }

  if (first == "configs" && parts.size() == 1) {
    if (method == "GET") return reply(response, 200, state_.configs_json());
    if (method == "PATCH") {
      const auto body = json_object(request.body);
      if (!body) return reply_message(response, 400, "Body invalid");
      if (body->contains("mode")) {
        const Json& mode = (*body)["mode"];
        if (!mode.is_string() || !state_.set_mode(mode.get<std::string>())) {
          return reply_message(response, 400, "Body invalid");
        }
      }
      return reply_no_content(response);
    }
    if (method == "PUT") {
      const auto body = json_object(request.body);
      if (!body || !body->contains("payload") || !(*body)["payload"].is_string() ||
          (*body)["payload"].get<std::string>().empty()) {
        return reply_message(response, 400, "Body invalid");
      }
      log_.info("Start initial configuration in progress");
      const auto started = Clock::now();
      auto config = parse_config((*body)["payload"].get<std::string>());
      if (!config) {
        log_.error("Parse config error: " + config.error());
        return reply_message(response, 400, config.error());
      }
      state_.replace(*config);
      if (hooks_.reloaded) hooks_.reloaded(*config);
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      log_.info("Initial configuration complete, total time: " + std::to_string(took.count()) +
                "ms");
      return reply_no_content(response);
    }
    return reply_message(response, 405, "Method Not Allowed");
  }

  if (first == "connections" && parts.size() == 1 && method == "DELETE") {
    if (hooks_.close_connections) hooks_.close_connections();
    return reply_no_content(response);
  }

  response.status = 404;
  response.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

}  // namespace engine_double
