// libFuzzer's entries for the one fuzz program: the target is chosen once,
// from the name the program was called by.

#include "fuzz/fuzz_target.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace quelt::fuzz {
namespace {

std::map<std::string, TargetEntry>& targets() {
  static std::map<std::string, TargetEntry> by_name;
  return by_name;
}

TargetEntry chosen = nullptr;

}  // namespace

bool register_target(const char* name, TargetEntry entry) {
  targets().emplace(name, entry);
  return true;
}

}  // namespace quelt::fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  using quelt::fuzz::targets;
  const char* called = *argc > 0 ? (*argv)[0] : "";
  const char* slash = std::strrchr(called, '/');
  const std::string name = slash != nullptr ? slash + 1 : called;
  if (const auto found = targets().find(name); found != targets().end()) {
    quelt::fuzz::chosen = found->second;
    return 0;
  }
  std::fprintf(stderr, "%s: not a fuzz target; run it through one of these links:\n", name.c_str());
  for (const auto& [target, entry] : targets()) std::fprintf(stderr, "  %s\n", target.c_str());
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return quelt::fuzz::chosen(data, size);
}
