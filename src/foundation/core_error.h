#pragma once
// CoreError: every failure that leaves the core's surface. A stable code from
// the table in error_codes.h, the parameters of the code's user message and,
// at most, a server's own explanation. Front ends never parse free text: they
// look the code up and fill "%1", "%2" with the parameters.
//
// Plain values; building, mapping and displaying are thread-safe. The only
// side effects are the ERROR events of internal() and logged() (target
// "proxy_ffi::quelt_core::errors").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "foundation/transport_failure.h"
#include "panel/panel_error.h"

namespace quelt {

struct CoreError {
  std::string code;                 // a code of kErrorCodes
  std::vector<std::string> params;  // fill "%1", "%2" of the code's message, in order
  // A server-provided explanation, already passed through
  // sanitize_error_body; absent for most errors.
  std::optional<std::string> message;
  // What went wrong underneath, as the failing layer described it (an
  // engine start's exit code and last output, the TUN hint), for a front
  // end whose message for the code would only repeat its heading. Not yet
  // redacted; absent for most errors. Not part of to_string.
  std::optional<std::string> detail{};
  // The local ports another program holds, when that is why an engine
  // start failed (with the PIDs listening on each, where known); `detail`
  // says the same in its log form. Not part of to_string.
  std::vector<engine::BusyPort> busy_ports{};
  // The request underneath that got no answer, where that is what went
  // wrong: a front end names its kind and host instead of the HTTP
  // client's sentence in `detail`. Absent for most errors. Not part of
  // to_string.
  std::optional<TransportFailure> transport{};

  // Logs ERROR "internal error" with the fields `code` and `detail`.
  [[nodiscard]] static CoreError internal(std::string_view code, std::string_view detail);
  // Logs ERROR "core error" with the fields `code` and `detail`.
  [[nodiscard]] static CoreError logged(std::string_view code, std::string_view detail);
  [[nodiscard]] static CoreError from_code(std::string_view code);
  [[nodiscard]] static CoreError with_params(std::string_view code,
                                             std::vector<std::string> params);

  bool operator==(const CoreError&) const = default;
};

// The code; then "[" + params joined with "|" + "]" when there are params;
// then ": " + message when there is one: "engine_process_died[137]",
// "engine_reload_failed[a|b]: m". Used for log lines and as the last-resort
// user text.
[[nodiscard]] std::string to_string(const CoreError& error);

// The engine manager's failure as a core error (never with a message). The
// kinds that carry a text are built with CoreError::logged, their text as
// the logged detail; a failed start also keeps it in `detail`, and the
// ports that were taken in `busy_ports`.
[[nodiscard]] CoreError core_error_from_engine(const engine::EngineError& error);

// A panel client's failure as a core error. `default_code` is the failing
// operation's own code ("panel_login_failed", "panel_user_info_failed", ...);
// it chooses how a panel's refusal text (PanelError::Kind::Api) is
// classified, and is the result's code when no classification applies.
[[nodiscard]] CoreError core_error_from_panel(std::string_view default_code,
                                              const panel::PanelError& error);

}  // namespace quelt
