#pragma once
// The one place the front end reacts to the panel saying the stored login
// is no longer valid: the session goes, so the next menu pass shows the
// logged-out menu. The cached nodes, the panel address and kind and every
// other stored field stay, so the cached nodes still connect until the user
// logs in again.

#include <string>
#include <string_view>

namespace quelt::cli {

// Acts only on the code "panel_auth_invalid" (exact): logs WARN, clears
// `session_json` in the settings store and prints "  登录已失效，请重新登录"
// on standard error, followed there by a line naming the store and the
// reason when the store cannot be written (the login then stays). Any other
// code, the empty one included, does nothing.
void handle_invalid_session(const std::string& data_dir, std::string_view error_code);

}  // namespace quelt::cli
