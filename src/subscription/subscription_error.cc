/*
 * Builds the display text of a SubscriptionError: a prefix chosen by its kind, followed by the
 * message.
 */
#include "subscription/subscription_error.h"

#include <string_view>

namespace quelt::subscription {

std::string SubscriptionError::text() const {
  // The starting value covers a kind outside the four cases, which then reads as a parse error.
  std::string_view prefix = "Parse error: ";
  switch (kind) {
    case Kind::Parse:
      prefix = "Parse error: ";
      break;
    case Kind::Network:
      prefix = "Network error: ";
      break;
    case Kind::InvalidFormat:
      prefix = "Invalid format: ";
      break;
    case Kind::Decode:
      prefix = "Decode error: ";
      break;
  }
  std::string out(prefix);
  out += message;
  return out;
}

}  // namespace quelt::subscription
