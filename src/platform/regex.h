#pragma once
// Regular expressions over RE2: linear-time matching, no backtracking, so a
// pattern taken from outside input cannot hang the program. The syntax is
// RE2's (close to Rust's regex crate; \d, \w, \s and \b are ASCII-only, use
// \p{Nd} or \pL for Unicode classes). Patterns and texts are UTF-8.
//
// A compiled Regex is immutable and may be shared by threads.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace quelt::regex {

struct RegexError {
  std::string pattern;
  std::string reason;  // RE2's text, e.g. "missing ): (abc"

  // "invalid regular expression `{pattern}`: {reason}"
  std::string message() const;
};

enum class Case { Sensitive, Insensitive };

struct RegexOptions {
  Case letter_case = Case::Sensitive;  // Insensitive folds Unicode letters too
};

// A match: byte offsets into the searched text and a view of the matched part.
struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view text;
};

// Group 0 is the whole match; a group that took no part is std::nullopt.
using Captures = std::vector<std::optional<Match>>;

class Regex {
 public:
  [[nodiscard]] static std::expected<Regex, RegexError> compile(std::string_view pattern,
                                                                RegexOptions options = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // The whole text matches.
  bool full_match(std::string_view text) const;
  // Some part of the text matches (unanchored search).
  bool partial_match(std::string_view text) const;

  // The leftmost-first match.
  std::optional<Match> find(std::string_view text) const;
  // Non-overlapping matches left to right, as Rust's find_iter: after a match
  // the search resumes at its end, and an empty match right where the previous
  // match ended is skipped (so "a*" in "baaab" gives 0..0, 1..4, 5..5).
  std::vector<Match> find_all(std::string_view text) const;
  // The groups of the leftmost-first match.
  std::optional<Captures> captures(std::string_view text) const;
  // The groups of every match of find_all.
  std::vector<Captures> captures_all(std::string_view text) const;

  // Every match of find_all replaced by what `replacer` returns for it.
  std::string replace_all(std::string_view text,
                          const std::function<std::string(const Captures&)>& replacer) const;
  // Every match replaced by `replacement` taken literally (no "$1" expansion).
  std::string replace_all_literal(std::string_view text, std::string_view replacement) const;

  // Number of capturing groups, not counting group 0.
  std::size_t group_count() const;
  // The index of a named group "(?P<name>...)".
  std::optional<std::size_t> group_index(std::string_view name) const;
  const std::string& pattern() const;

 private:
  explicit Regex(std::unique_ptr<re2::RE2> re);
  std::optional<Captures> captures_from(std::string_view text, std::size_t start) const;

  std::unique_ptr<re2::RE2> re_;
};

}  // namespace quelt::regex
