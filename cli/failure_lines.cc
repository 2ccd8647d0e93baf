#include "cli/failure_lines.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <vector>

#include "cli/error_messages.h"
#include "cli/exit_handling.h"
#include "cli/terminal/console_output.h"
#include "foundation/redact.h"
#include "platform/unicode.h"

namespace quelt::cli {
namespace {

constexpr std::size_t kCauseColumns = 160;
// An engine's quoted output follows this mark, its lines joined by the next.
constexpr std::string_view kOutputQuoteMark = " | ";
constexpr std::string_view kOutputLineMark = " ⏎ ";

// The pieces of `text` between `mark`s, trimmed, blank ones left out.
std::vector<std::string_view> split_trimmed(std::string_view text, std::string_view mark) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(mark);
    const std::string_view piece = unicode::trim(text.substr(0, at));
    if (!piece.empty()) pieces.push_back(piece);
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + mark.size());
  }
}

// The newest of `lines` holding `word` in any letter case.
std::optional<std::string_view> newest_with(const std::vector<std::string_view>& lines,
                                            std::string_view word) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (unicode::to_lowercase(*it).find(word) != std::string::npos) return *it;
  }
  return std::nullopt;
}

std::string_view cause_of(std::string_view detail) {
  const std::string_view first_line = detail.substr(0, detail.find('\n'));
  const std::size_t quote = first_line.find(kOutputQuoteMark);
  if (quote == std::string_view::npos) {
    const std::vector<std::string_view> lines = split_trimmed(detail, "\n");
    return lines.empty() ? std::string_view() : lines.front();
  }
  const std::vector<std::string_view> said =
      split_trimmed(detail.substr(quote + kOutputQuoteMark.size()), kOutputLineMark);
  for (std::string_view word : {"fatal", "error"}) {
    if (const auto line = newest_with(said, word)) return *line;
  }
  return unicode::trim(first_line.substr(0, quote));
}

// The net_* code of the error table for `kind`.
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
      break;
  }
  return "net_error";
}

// Taken ports and a request that got no answer are said in words (with the
// holders' PIDs, the host); the detail's log form of either is for the log.
std::string underlying_cause(const CoreError& error) {
  if (!error.busy_ports.empty()) return busy_ports_message(error.busy_ports);
  if (error.transport) return transport_failure_text(*error.transport);
  return error.detail ? failure_cause(*error.detail) : std::string();
}

}  // namespace

std::string failure_cause(std::string_view detail) {
  const std::string cause =
      printable_text(redact_document_preview(std::string(cause_of(detail))), LineBreaks::Drop);
  const std::string_view shown = unicode::truncate_to_width(cause, kCauseColumns);
  return fmt::format("{}{}", shown, shown.size() < cause.size() ? "…" : "");
}

std::string transport_failure_text(const TransportFailure& failure) {
  const std::string message =
      error_message_for_code(transport_failure_code(failure.kind), {}).value_or("");
  if (failure.host.empty()) return message;
  // The host comes from a settings document or a panel's answer.
  return fmt::format("{} ({})", message, printable_text(failure.host));
}

std::string failure_reason(const CoreError& error) {
  if (!error.message) {
    if (std::string cause = underlying_cause(error); !cause.empty()) return cause;
  }
  return user_message_for_error(error);
}

std::string core_failure_text(std::string_view lead, std::string_view heading,
                              const CoreError& error) {
  const std::string message = user_message_for_error(error);
  if (message != heading) return fmt::format("{}{}: {}\n", lead, heading, message);
  const std::string cause = underlying_cause(error);
  if (cause.empty()) return fmt::format("{}{}\n", lead, heading);
  return fmt::format("{}{}: {}\n", lead, heading, cause);
}

void print_engine_start_failure(std::string_view lead, const CoreError& error) {
  hold_if_interrupted();
  print_err(core_failure_text(lead, "引擎启动失败", error));
}

}  // namespace quelt::cli
