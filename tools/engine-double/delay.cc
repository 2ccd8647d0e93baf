/*
 * Runs one delay test against a resolved target. A Node target is first reached by a TCP connect
 * bounded by the shared deadline. The test URL is then split into origin and path and fetched with
 * a client whose timeouts come from the time left. All timing starts at one point, so the connect
 * time counts toward the reported delay.
 */
#include "delay.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "socket_util.h"

namespace engine_double {
namespace {

DelayOutcome failed(std::string detail) {
  return DelayOutcome{.kind = DelayOutcome::Kind::Failed, .delay = {}, .detail = std::move(detail)};
}

DelayOutcome timed_out(std::string detail) {
  return DelayOutcome{
      .kind = DelayOutcome::Kind::Timeout, .delay = {}, .detail = std::move(detail)};
}

}  // namespace

DelayOutcome measure_delay(const DelayTarget& target, const std::string& url,
                           std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  const auto deadline = start + limit;
  // Checked before the target kind, so a limit of zero or less reports Timeout even for REJECT.
  if (limit.count() <= 0) return timed_out("time limit " + std::to_string(limit.count()) + "ms");
  if (target.kind == DelayTarget::Kind::Reject) return failed("REJECT");

  if (target.kind == DelayTarget::Kind::Node) {
    // Only whether the connect succeeds matters here; the fetch below does not go through this
    // connection.
    auto node = connect_tcp(target.server, target.port, deadline);
    if (!node) {
      return node.error().kind == ConnectError::Kind::Timeout ? timed_out(node.error().text)
                                                              : failed(node.error().text);
    }
  }

  // scheme://host[:port] goes to the client, the rest is the request path.
  std::string scheme = url.substr(0, url.find("://"));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if ((scheme != "http" && scheme != "https") || url.find("://") == std::string::npos) {
    return failed("unsupported test URL \"" + url + "\"");
  }
  const std::size_t path_at = url.find_first_of("/?#", scheme.size() + 3);
  const std::string origin = url.substr(0, path_at);
  std::string path = path_at == std::string::npos ? "/" : url.substr(path_at);
  path = path.substr(0, path.find('#'));
  if (path.empty() || path.front() != '/') path.insert(0, "/");

  const auto left = deadline - Clock::now();
  if (left <= std::chrono::milliseconds(0)) return timed_out("time limit reached");
  // The client waits in whole milliseconds and rounds down; rounding up (plus
  // one) makes its own timeout land after the deadline, so a stalled answer is
  // reported as a timeout rather than as a failed read.
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1);
  httplib::Client client(origin);
  client.set_connection_timeout(wait);
  client.set_read_timeout(wait);
  client.set_write_timeout(wait);
  const auto response = client.Get(path);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // Checked before the response itself, so an answer that arrives at or after the limit is a
  // timeout even when the fetch succeeded.
  if (elapsed >= limit) return timed_out("time limit reached");
  if (!response) return failed(httplib::to_string(response.error()));
  // A test faster than 1 ms still reports 1, so Ok never carries zero.
  return DelayOutcome{.kind = DelayOutcome::Kind::Ok,
                      .delay = std::max(elapsed, std::chrono::milliseconds(1)),
                      .detail = {}};
}

}  // namespace engine_double
