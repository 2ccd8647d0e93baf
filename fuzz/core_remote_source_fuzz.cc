// The text a remote sub-configuration source yields over DNS: the TXT
// records of an answer (their strings are arbitrary octets) joined into one
// text and decoded (trimmed, content decryption). Any input must give a
// document or none, never a crash or a hang.
//
// Input: the first byte's low bit is the source's `encrypted` flag; the rest
// is split into records at 0x1E and each record into strings at 0x1F.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sources/remote_source.h"
#include "fuzz/fuzz_target.h"

QUELT_FUZZ_TARGET(core_remote_source_fuzz) {
  if (size == 0) return 0;
  const bool encrypted = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<quelt::dns::TxtRecord> records(1);
  std::string piece;
  for (char c : rest) {
    if (c == '\x1e' || c == '\x1f') {
      records.back().strings.push_back(std::move(piece));
      piece.clear();
      if (c == '\x1e') records.emplace_back();
    } else {
      piece.push_back(c);
    }
  }
  records.back().strings.push_back(std::move(piece));
  if (auto text = quelt::first_nonblank_txt(records)) {
    (void)quelt::decode_remote_document({.dns = "fuzz.example", .encrypted = encrypted}, *text);
  }
  return 0;
}
