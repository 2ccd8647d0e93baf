#include "core/guard/app_manage.h"

namespace quelt {

std::expected<std::string, CoreError> stop_app_manage(QueltCore& /*core*/) {
  return std::string(R"({"status":"not_running"})");
}

}  // namespace quelt
