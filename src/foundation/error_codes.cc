#include "foundation/error_codes.h"

namespace quelt {
namespace {

// The array's size is fixed, so a missing row would show up as an empty code.
constexpr bool codes_present_and_unique() {
  for (std::size_t i = 0; i < kErrorCodes.size(); ++i) {
    if (kErrorCodes[i].code.empty()) return false;
    for (std::size_t j = i + 1; j < kErrorCodes.size(); ++j) {
      if (kErrorCodes[i].code == kErrorCodes[j].code) return false;
    }
  }
  return true;
}
static_assert(codes_present_and_unique(), "every error code appears exactly once");

}  // namespace

const ErrorCodeInfo* find_error_code(std::string_view code) {
  for (const ErrorCodeInfo& row : kErrorCodes) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

std::optional<ErrorClass> error_class_of(std::string_view code) {
  const ErrorCodeInfo* row = find_error_code(code);
  if (row == nullptr) return std::nullopt;
  return row->error_class;
}

}  // namespace quelt
