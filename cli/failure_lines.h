#pragma once
// How a command shows a core error under its own heading: "{lead}{heading}:
// {message}", the message by user_message_for_error. Some codes' messages
// only repeat the heading ("引擎启动失败: 引擎启动失败"); the reason then
// lives in the error's detail (an engine's exit code and last output line,
// the TUN hint), and it follows on its own lines, redacted, at most three,
// so the user need not dig it out of the encrypted log.

#include <string>
#include <string_view>

#include "foundation/core_error.h"

namespace quelt::cli {

// The whole text, line ends included: the heading line, then, when the
// message equals `heading` and the error carries a detail, up to three
// detail lines indented by five blanks (the first line and the last two when
// there are more; each cut at 160 columns).
std::string core_failure_text(std::string_view lead, std::string_view heading,
                              const CoreError& error);

// The most specific text `error` carries, for a line that already names
// `heading`: the message, or, when that only repeats the heading, the first
// line of the detail (redacted), when there is one. Printable either way.
std::string failure_reason(std::string_view heading, const CoreError& error);

}  // namespace quelt::cli
