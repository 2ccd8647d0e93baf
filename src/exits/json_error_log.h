#pragma once
// JSON reader errors as log lines may show them. The documents read here
// hold passwords, private keys and account tokens, and the reader's errors
// about a value describe that value ("invalid type: string \"…\", expected
// u16"). The form below keeps what locates the fault and drops the value.

#include <string>

#include "platform/json.h"

namespace quelt::exits {

// Syntax errors, "missing field `x`", "duplicate field `x`" and "invalid
// length" keep their text; an error that quotes the value found keeps only
// its kind and what was expected ("invalid type, expected u16"); any other
// data error becomes "invalid data". The position follows as in
// JsonError::text() (" at line L column C").
[[nodiscard]] std::string loggable_json_error(const json::JsonError& error);

}  // namespace quelt::exits
