// The bytes of the built-in default rules document, placed in read-only data
// by the assembler (module.cmake passes the file's path). Keeping the rules
// in a data file keeps hundreds of host names out of the code and lets the
// document be edited and reviewed as JSON.

#include "rules/default_rules.h"

#ifndef QUELT_DEFAULT_RULES_JSON
#error "QUELT_DEFAULT_RULES_JSON must name the default rules document"
#endif

__asm__(
    ".pushsection .rodata.quelt_default_rules,\"a\",@progbits\n"
    ".globl quelt_default_rules_json_begin\n"
    ".hidden quelt_default_rules_json_begin\n"
    ".globl quelt_default_rules_json_end\n"
    ".hidden quelt_default_rules_json_end\n"
    "quelt_default_rules_json_begin:\n"
    ".incbin \"" QUELT_DEFAULT_RULES_JSON
    "\"\n"
    "quelt_default_rules_json_end:\n"
    ".byte 0\n"
    ".popsection\n");

extern "C" const char quelt_default_rules_json_begin[];
extern "C" const char quelt_default_rules_json_end[];

namespace quelt::rules {

std::string_view default_rules_document() {
  return std::string_view(
      quelt_default_rules_json_begin,
      static_cast<std::size_t>(quelt_default_rules_json_end - quelt_default_rules_json_begin));
}

}  // namespace quelt::rules
