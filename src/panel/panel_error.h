#pragma once
// The failure of a panel operation and the class of a transport failure.
// Plain values: copied and moved freely. The panel clients produce them; the
// core maps them to stable error codes (foundation/core_error.h).

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quelt::panel {

// The class of a transport or redirect failure. Only `Redirect` carries a
// value, the HTTP status of a redirect that is not followed.
struct FailureKind {
  enum class Kind : std::uint8_t {
    Timeout,
    ConnRefused,
    Dns,
    SendFailed,
    TooManyRedirects,
    DecodeFailed,
    HttpStatus,
    CdnBlocked,
    RedirectLoop,
    Redirect,
    Other,
  };

  Kind kind = Kind::Other;
  std::uint16_t status = 0;  // Redirect only

  static FailureKind of(Kind kind) { return FailureKind{kind, 0}; }
  static FailureKind redirect(std::uint16_t status) { return FailureKind{Kind::Redirect, status}; }

  bool operator==(const FailureKind&) const = default;
};

// The variant name, with the status for a redirect: "Timeout", "Redirect(302)".
inline std::string to_string(const FailureKind& failure) {
  using K = FailureKind::Kind;
  switch (failure.kind) {
    case K::Timeout: return "Timeout";
    case K::ConnRefused: return "ConnRefused";
    case K::Dns: return "Dns";
    case K::SendFailed: return "SendFailed";
    case K::TooManyRedirects: return "TooManyRedirects";
    case K::DecodeFailed: return "DecodeFailed";
    case K::HttpStatus: return "HttpStatus";
    case K::CdnBlocked: return "CdnBlocked";
    case K::RedirectLoop: return "RedirectLoop";
    case K::Redirect: return fmt::format("Redirect({})", failure.status);
    case K::Other: return "Other";
  }
  return "Other";
}

// The failure of a panel operation. `text` is the detail of the kinds that
// carry one (AuthFailed, Api: the panel's own refusal message, EndpointFailure,
// NotSupported: the operation's name, InvalidResponse); `failure` belongs to
// Network and EndpointFailure.
struct PanelError {
  enum class Kind : std::uint8_t {
    AuthFailed,
    Api,
    Network,
    EndpointFailure,
    NotSupported,
    InvalidResponse,
    NoPaymentGateway,
  };

  Kind kind = Kind::Api;
  std::string text;
  FailureKind failure;

  static PanelError auth_failed(std::string text) { return {Kind::AuthFailed, std::move(text), {}}; }
  static PanelError api(std::string text) { return {Kind::Api, std::move(text), {}}; }
  static PanelError network(FailureKind failure) { return {Kind::Network, {}, failure}; }
  static PanelError endpoint_failure(std::string text, FailureKind failure) {
    return {Kind::EndpointFailure, std::move(text), failure};
  }
  static PanelError not_supported(std::string text) {
    return {Kind::NotSupported, std::move(text), {}};
  }
  static PanelError invalid_response(std::string text) {
    return {Kind::InvalidResponse, std::move(text), {}};
  }
  static PanelError no_payment_gateway() { return {Kind::NoPaymentGateway, {}, {}}; }

  bool operator==(const PanelError&) const = default;
};

// "Authentication failed: {}", "API error: {}", "Network error: {}" (the
// kind's name), "Endpoint failure: {} ({})" (the kind's name, then the text),
// "Feature not supported: {}", "Invalid response: {}",
// "No payment gateway available".
inline std::string to_string(const PanelError& error) {
  using K = PanelError::Kind;
  switch (error.kind) {
    case K::AuthFailed: return fmt::format("Authentication failed: {}", error.text);
    case K::Api: return fmt::format("API error: {}", error.text);
    case K::Network: return fmt::format("Network error: {}", to_string(error.failure));
    case K::EndpointFailure:
      return fmt::format("Endpoint failure: {} ({})", to_string(error.failure), error.text);
    case K::NotSupported: return fmt::format("Feature not supported: {}", error.text);
    case K::InvalidResponse: return fmt::format("Invalid response: {}", error.text);
    case K::NoPaymentGateway: return "No payment gateway available";
  }
  return {};
}

// The result of a panel operation.
template <class T>
using PanelResult = std::expected<T, PanelError>;

}  // namespace quelt::panel
