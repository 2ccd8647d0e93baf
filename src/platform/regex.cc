/*
 * Wraps RE2 behind Regex. compile builds one RE2 object with UTF-8 encoding and the chosen letter
 * case, and each query then reads it without changing it. find, captures and captures_all all go
 * through captures_from, which turns RE2's string pieces into byte offsets and views of the
 * caller's text. find_all and both replace functions build on captures_all's left-to-right walk,
 * so they share its rule for empty matches. Every returned Match views the searched text and is
 * valid only while that text lives.
 */
#include "platform/regex.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace quelt::regex {

std::string RegexError::message() const {
  return fmt::format("invalid regular expression `{}`: {}", pattern, reason);
}

Regex::Regex(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::expected<Regex, RegexError> Regex::compile(std::string_view pattern, RegexOptions options) {
  re2::RE2::Options opts;
  opts.set_encoding(re2::RE2::Options::EncodingUTF8);
  opts.set_case_sensitive(options.letter_case == Case::Sensitive);
  opts.set_log_errors(false);  // errors come back as values, not on stderr
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    return std::unexpected(RegexError{.pattern = std::string(pattern), .reason = re->error()});
  }
  return Regex(std::move(re));
}

bool Regex::full_match(std::string_view text) const {
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

bool Regex::partial_match(std::string_view text) const {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

std::optional<Captures> Regex::captures_from(std::string_view text, std::size_t start) const {
  // Group 0 is the whole match, so this is one more slot than RE2's count of capturing groups.
  const int groups = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(groups));
  // The whole text is passed so that ^, $ and \b see the real context.
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), start, text.size(),
                  re2::RE2::UNANCHORED, sub.data(), groups)) {
    return std::nullopt;
  }
  Captures caps(sub.size());
  for (std::size_t i = 0; i < sub.size(); ++i) {
    // A group that took no part has a null data pointer and stays nullopt.
    if (sub[i].data() == nullptr) continue;
    // RE2's pieces point into `text` itself, so the pointer difference is the byte offset.
    const auto begin = static_cast<std::size_t>(sub[i].data() - text.data());
    caps[i] = Match{
        .start = begin, .end = begin + sub[i].size(), .text = text.substr(begin, sub[i].size())};
  }
  return caps;
}

std::optional<Match> Regex::find(std::string_view text) const {
  auto caps = captures_from(text, 0);
  if (!caps) return std::nullopt;
  return (*caps)[0];
}

std::optional<Captures> Regex::captures(std::string_view text) const {
  return captures_from(text, 0);
}

std::vector<Captures> Regex::captures_all(std::string_view text) const {
  std::vector<Captures> out;
  std::size_t start = 0;
  std::optional<std::size_t> last_end;
  // `<=` lets an empty match at the very end be found: in "baaab", "a*" gives 0..0, 1..4 and then
  // 5..5, after 4..4 was skipped.
  while (start <= text.size()) {
    auto caps = captures_from(text, start);
    if (!caps) break;
    const Match& m = *(*caps)[0];
    // Only an empty match at last_end is skipped. An empty match at a fresh position, such as 0..0
    // at the start, is kept.
    if (m.start == m.end && last_end == m.end) {
      // An empty match where the previous one ended: step one character on.
      if (start >= text.size()) break;
      ++start;
      // Skips UTF-8 continuation bytes (10xxxxxx), so the next search starts on a character
      // boundary.
      while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        ++start;
      }
      continue;
    }
    start = m.end;
    last_end = m.end;
    out.push_back(std::move(*caps));
  }
  return out;
}

std::vector<Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> out;
  for (auto& caps : captures_all(text)) out.push_back(*caps[0]);
  return out;
}

std::string Regex::replace_all(std::string_view text,
                               const std::function<std::string(const Captures&)>& replacer) const {
  std::string out;
  std::size_t copied = 0;
  for (const auto& caps : captures_all(text)) {
    const Match& m = *caps[0];
    // Matches come in order without overlap, so m.start is never before `copied`. The text between
    // them is kept unchanged.
    out.append(text.substr(copied, m.start - copied));
    out.append(replacer(caps));
    copied = m.end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string Regex::replace_all_literal(std::string_view text, std::string_view replacement) const {
  return replace_all(text, [replacement](const Captures&) { return std::string(replacement); });
}

std::size_t Regex::group_count() const {
  return static_cast<std::size_t>(re_->NumberOfCapturingGroups());
}

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  const auto& named = re_->NamedCapturingGroups();
  // The named-group map is keyed by std::string, hence the copy. An unknown name gives nullopt.
  auto it = named.find(std::string(name));
  if (it == named.end()) return std::nullopt;
  return static_cast<std::size_t>(it->second);
}

const std::string& Regex::pattern() const { return re_->pattern(); }

}  // namespace quelt::regex
