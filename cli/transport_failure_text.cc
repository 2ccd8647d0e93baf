/*
 * Maps an HTTP transport failure kind to an error-table code. It then turns that code's message
 * into the text shown, with the host added when it is known.
 */
#include "cli/transport_failure_text.h"

#include <fmt/format.h>

#include "cli/error_messages.h"
#include "cli/terminal/console_output.h"

namespace quelt::cli {

std::string_view transport_failure_code(http::HttpError::Kind kind) {
  using K = http::HttpError::Kind;
  switch (kind) {
    case K::Timeout:
      return "net_timeout";
    case K::Dns:
      return "net_dns_failed";
    // Every way of not getting a connection at all.
    case K::ConnectFailed:
    case K::ProxyFailed:
    case K::Tls:
      return "net_unreachable";
    case K::SendFailed:
    case K::RecvFailed:
      return "net_send_failed";
    case K::TooManyRedirects:
      return "net_too_many_redirects";
    case K::InvalidUrl:
    case K::InvalidRequest:
    case K::UnsupportedProtocol:
    case K::RedirectRefused:
    case K::Decode:
    case K::BodyTooLarge:
    case K::Cancelled:
    case K::Other:
      // The kinds listed here have no code of their own and fall through to the general net_error.
      break;
  }
  return "net_error";
}

std::string transport_failure_text(const TransportFailure& failure) {
  const std::string message =
      error_message_for_code(transport_failure_code(failure.kind), {}).value_or("");
  if (failure.host.empty()) return message;
  // The host comes from a settings document or a panel's answer.
  return fmt::format("{} ({})", message, printable_text(failure.host));
}

}  // namespace quelt::cli
