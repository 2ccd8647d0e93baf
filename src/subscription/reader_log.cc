#include "subscription/reader_log.h"

#include "foundation/redact.h"

namespace quelt::subscription {

std::string redacted_preview(std::string_view text, std::size_t max_bytes) {
  return redact_emails_and_urls(truncate_to_char_boundary(text, max_bytes)).str();
}

}  // namespace quelt::subscription
