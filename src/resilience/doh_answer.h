#pragma once
// The DNS-over-HTTPS side of the remote configuration fallback: the query
// URL of a TXT lookup in the JSON answer format, and the configuration URLs
// read from a resolver's answer. Pure; thread-safe.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::resilience {

// "{resolver_base}/dns-query?name={domain, percent-encoded}&type=TXT". A
// plain host name comes out unchanged; anything that could end or extend
// the query is escaped.
[[nodiscard]] std::string doh_query_url(std::string_view resolver_base, std::string_view domain);

struct DohAnswerError {
  enum class Kind {
    NotJson,   // the body does not parse; `detail` is the parser's error
    NoAnswer,  // no "Answer" array at the top of an object
  };
  Kind kind = Kind::NotJson;
  std::string detail;
};

// The configuration URLs of the answer's TXT entries, in answer order: of
// each entry that is an object with "type" the integer 16 and a string
// "data", the data without its surrounding double-quote characters and
// white space, when that is at least 4 bytes and starts with "http". Other
// entries are skipped.
[[nodiscard]] std::expected<std::vector<std::string>, DohAnswerError> config_urls_from_doh_answer(
    std::string_view body);

}  // namespace quelt::resilience
