#pragma once
// Byte-level text checks in plain C library code, for the front executable,
// which must load nothing but the C library (see main.cc). The program
// proper uses platform/unicode.h; these two agree with it on what they do.

#include <cstddef>

namespace quelt::cli {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_utf8_bytes(const char* text, std::size_t size);

// Narrows [*begin, *end) past White_Space at both ends (Rust's str::trim:
// tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). The text must be well-formed UTF-8.
void trim_white_space(const char** begin, const char** end);

}  // namespace quelt::cli
