/*
 * Cuts the text with truncate_to_char_boundary before redacting, so only the head within max_bytes
 * is redacted and returned.
 */
#include "subscription/reader_log.h"

#include "foundation/redact.h"

namespace quelt::subscription {

std::string redacted_preview(std::string_view text, std::size_t max_bytes) {
  return redact_document_preview(truncate_to_char_boundary(text, max_bytes));
}

}  // namespace quelt::subscription
