#pragma once
// The failure of a subscription download or parse. A plain value: copied
// and moved freely. Callers outside this module mostly keep only its text.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "foundation/transport_failure.h"

namespace quelt::subscription {

struct SubscriptionError {
  enum class Kind : std::uint8_t {
    Parse,          // a JSON or YAML document that cannot be read or lacks its node list
    Network,        // the download failed (client, request, status, body, HTML page)
    InvalidFormat,  // empty content, or a share-link list without a single node
    Decode,         // content that is neither Base64 nor a share-link list
  };

  Kind kind = Kind::Parse;
  std::string message;  // the detail, already safe to show and log
  // A Network failure where the request got no answer at all; the message
  // then holds the HTTP client's own sentence.
  std::optional<TransportFailure> transport{};

  static SubscriptionError parse(std::string message) {
    return {Kind::Parse, std::move(message), std::nullopt};
  }
  static SubscriptionError network(std::string message) {
    return {Kind::Network, std::move(message), std::nullopt};
  }
  static SubscriptionError no_answer(std::string message, TransportFailure transport) {
    return {Kind::Network, std::move(message), std::move(transport)};
  }
  static SubscriptionError invalid_format(std::string message) {
    return {Kind::InvalidFormat, std::move(message), std::nullopt};
  }
  static SubscriptionError decode(std::string message) {
    return {Kind::Decode, std::move(message), std::nullopt};
  }

  // "Parse error: {}", "Network error: {}", "Invalid format: {}" or
  // "Decode error: {}" with the message in place of the placeholder.
  [[nodiscard]] std::string text() const;

  bool operator==(const SubscriptionError&) const = default;
};

}  // namespace quelt::subscription
