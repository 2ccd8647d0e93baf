/*
 * Drives a program on a pseudo-terminal and reads what it shows. Every wait polls the rendered
 * screen every 50 ms until its condition holds, the deadline passes, or the program has ended.
 * `choose` walks a selection list by sending down-arrows until the highlighted row equals the
 * label, then presses Enter. It also records the output size in `mark_`, so the next `choose`
 * waits for a list drawn after that point. The `take_*` calls hand out screen rows in order, and
 * `rows_taken_` only moves forward, so a row index is never handed out twice.
 */
#include "e2e/screen_session.h"

#include <algorithm>
#include <functional>
#include <set>
#include <thread>
#include <utility>

namespace quelt::demo {
namespace {

constexpr std::chrono::milliseconds kScreenPollPause{50};
constexpr std::string_view kHighlightMarker = "> ";
// Every drawing of a selection list starts by hiding the cursor.
constexpr std::string_view kListDrawStart = "\x1b[?25l";
constexpr std::string_view kDown = "\x1b[B";
constexpr std::string_view kEnter = "\r";

// Splits on '\n' and keeps empty rows. A trailing newline gives a final empty row, and an empty
// screen gives one empty row.
std::vector<std::string> rows_of(const std::string& screen) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  while (start <= screen.size()) {
    const std::size_t end = screen.find('\n', start);
    rows.push_back(screen.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return rows;
}

// Searches from the bottom so the newest occurrence wins; the result is a row index into `rows`.
std::optional<std::size_t> last_row_holding(const std::vector<std::string>& rows,
                                            std::string_view text) {
  for (std::size_t i = rows.size(); i > 0; --i) {
    if (rows[i - 1].find(text) != std::string::npos) return i - 1;
  }
  return std::nullopt;
}

}  // namespace

ScreenSession::ScreenSession(const std::vector<std::string>& argv,
                             std::vector<std::pair<std::string, std::string>> env_set)
    : pty_(argv, {.env_set = std::move(env_set), .columns = kColumns, .rows = kRows}) {}

// Gives up early once the program has ended and `done` still does not hold:
// nothing on the screen will change any more.
bool ScreenSession::poll_until(const std::function<bool()>& done,
                               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // A zero wait only checks whether the program has exited, without blocking.
    if (pty_.wait_exit(std::chrono::milliseconds(0))) {
      std::this_thread::sleep_for(kScreenPollPause);  // the last output may still be on its way
      return done();
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kScreenPollPause);
  }
  return true;
}

// Counts rows containing `text`, however often it appears within one row.
std::size_t rows_holding(const std::vector<std::string>& rows, std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      rows, [text](const std::string& row) { return row.find(text) != std::string::npos; }));
}

bool ScreenSession::wait_for_text(std::string_view text, std::chrono::milliseconds limit) {
  return wait_for_any({text}, limit).has_value();
}

bool ScreenSession::wait_for_count(std::string_view text, std::size_t count,
                                   std::chrono::milliseconds limit) {
  return poll_until([&] { return this->count(text) >= count; }, limit);
}

// Counts non-overlapping occurrences: the search resumes after each match, so "aa" is found once
// in "aaa".
std::size_t ScreenSession::count(std::string_view text) const {
  const std::string shown = screen();
  std::size_t seen = 0;
  for (std::size_t at = shown.find(text); at != std::string::npos;
       at = shown.find(text, at + text.size())) {
    ++seen;
  }
  return seen;
}

// The result is the index, in `texts` order, of the first text present anywhere on the screen, not
// the one shown highest. It is empty when the limit passes first.
std::optional<std::size_t> ScreenSession::wait_for_any(
    std::initializer_list<std::string_view> texts, std::chrono::milliseconds limit) {
  std::optional<std::size_t> found;
  poll_until(
      [&] {
        const std::string shown = screen();
        for (std::size_t i = 0; i < texts.size(); ++i) {
          if (shown.find(texts.begin()[i]) != std::string::npos) {
            found = i;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

// The last "> " row is taken because each redraw of a list appears below the earlier ones.
std::optional<std::string> ScreenSession::highlighted() const {
  const std::vector<std::string> rows = rows_of(screen());
  const auto row = std::find_if(rows.rbegin(), rows.rend(), [](const std::string& text) {
    return text.starts_with(kHighlightMarker);
  });
  if (row == rows.rend()) return std::nullopt;
  return row->substr(kHighlightMarker.size());
}

// `std::min` keeps the search start valid if `mark_` is past the output. Both the cursor-hiding
// sequence since the mark and a highlighted row are required.
bool ScreenSession::list_drawn_since_mark() const {
  const std::string output = pty_.output();
  return output.find(kListDrawStart, std::min(mark_, output.size())) != std::string::npos &&
         highlighted().has_value();
}

bool ScreenSession::choose(std::string_view label, std::chrono::milliseconds limit) {
  if (!poll_until([&] { return list_drawn_since_mark(); }, limit)) return false;
  std::set<std::string> passed;
  while (true) {
    const std::optional<std::string> current = highlighted();
    if (!current) return false;
    // The match must be exact: a label that is only part of the row text is never chosen.
    if (*current == label) {
      // Set before Enter, so the list just answered can never satisfy the next `choose`.
      mark_ = pty_.output().size();
      pty_.send(kEnter);
      return true;
    }
    // The list wraps around: meeting a row again means the label is not in it.
    if (!passed.insert(*current).second) return false;
    pty_.send(kDown);
    // Each down-arrow must visibly move the highlight before the next row is compared. Otherwise
    // the call fails once the limit passes.
    if (!poll_until([&] { return highlighted() != current; }, limit)) return false;
  }
}

std::optional<process::ExitStatus> ScreenSession::wait_exit(std::chrono::milliseconds limit) {
  const auto status = pty_.wait_exit(limit);
  // A timeout returns the empty status at once, without draining output.
  if (!status) return status;
  // The terminal may still hold the last output the program wrote: read on
  // until nothing more comes.
  std::size_t size = pty_.output().size();
  while (true) {
    std::this_thread::sleep_for(kScreenPollPause);
    const std::size_t now = pty_.output().size();
    if (now == size) return status;
    size = now;
  }
}

std::vector<std::string> ScreenSession::take_new_rows(std::string_view through) {
  const std::vector<std::string> rows = rows_of(screen());
  // An empty `through` takes every row not yet taken.
  if (through.empty()) return take_rows_up_to(rows, rows.size());
  const std::optional<std::size_t> last = last_row_holding(rows, through);
  // When `through` is not shown yet, nothing is taken and `rows_taken_` stays put.
  if (!last) return {};
  return take_rows_up_to(rows, *last + 1);
}

std::vector<std::string> ScreenSession::take_rows_before(std::string_view next) {
  const std::vector<std::string> rows = rows_of(screen());
  const std::optional<std::size_t> last = last_row_holding(rows, next);
  if (!last) return {};
  std::size_t end = *last;
  while (end > rows_taken_ && rows[end - 1].empty()) --end;
  return take_rows_up_to(rows, end);
}

std::vector<std::string> ScreenSession::take_rows_up_to(const std::vector<std::string>& rows,
                                                        std::size_t end) {
  std::vector<std::string> taken;
  for (std::size_t i = rows_taken_; i < end; ++i) taken.push_back(rows[i]);
  // `std::max` keeps `rows_taken_` from moving back when `end` lies before it. In that case the
  // loop takes nothing.
  rows_taken_ = std::max(rows_taken_, end);
  return taken;
}

}  // namespace quelt::demo
