/*
 * Builds DNS-over-HTTPS TXT query URLs and pulls configuration URLs out of a resolver's JSON
 * answer. Parsing is lenient: entries of the wrong type or shape are skipped, and only a body that
 * is not JSON, or one with no "Answer" array, counts as an error.
 */
#include "resilience/doh_answer.h"

#include "platform/json.h"
#include "platform/unicode.h"
#include "platform/url.h"

namespace quelt::resilience {
namespace {

// The DNS record type number of TXT records.
constexpr std::uint64_t kTxtRecordType = 16;

// Strips every leading and trailing '"', not just one pair: "\"\"a\"" becomes "a". Inner quotes
// are kept, and blanks are trimmed by the caller.
std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string doh_query_url(std::string_view resolver_base, std::string_view domain) {
  std::string url(resolver_base);
  url += "/dns-query?name=";
  url += url::url_encode_component(domain);
  url += "&type=TXT";
  return url;
}

std::expected<std::vector<std::string>, DohAnswerError> config_urls_from_doh_answer(
    std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(DohAnswerError{DohAnswerError::Kind::NotJson, parsed.error().text()});
  const json::Value* answer = json::member(*parsed, "Answer");
  if (answer == nullptr || !answer->is_array()) {
    return std::unexpected(DohAnswerError{DohAnswerError::Kind::NoAnswer, {}});
  }
  std::vector<std::string> urls;
  for (const json::Value& entry : *answer) {
    const json::Value* type = json::member(entry, "type");
    const json::Value* data = json::member(entry, "data");
    // An entry with a missing, non-integer or non-TXT type is skipped, even when its data looks
    // like a URL.
    if (type == nullptr || !type->is_number_integer() ||
        json::non_negative_integer(*type) != kTxtRecordType) {
      continue;
    }
    if (data == nullptr || !data->is_string()) continue;
    const std::string_view text = unicode::trim(strip_quotes(data->get_ref<const std::string&>()));
    if (text.size() >= 4 && text.starts_with("http")) urls.emplace_back(text);
  }
  // An empty list is a success; the caller decides what no URLs means.
  return urls;
}

}  // namespace quelt::resilience
