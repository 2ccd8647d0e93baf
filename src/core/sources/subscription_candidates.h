#pragma once
// The ordered candidate URLs of the user's main subscription for one node
// list request, in this order: the SSPanel subscription templates (an
// SSPanel session whose token the panel vouches for), the panel's link (or
// the link remembered for the same account), the operator's subscription
// hosts and API hosts with the subscription prefix and the token, and the
// V2Board subscribe URL on each API host. All but the templates get the
// operator's extra query parameters; the list has no duplicates.
//
// The panel is asked for the subscription information on the way; its link
// is remembered for the account (known_panel_link.h). A rejected session is
// reported in the answer (with no URL); any other panel failure only makes
// the step go on without the panel. Synchronous: the panel request blocks
// the calling thread (never a task of the core's runtime); no lock is held
// across it. Log tag "[订阅候选]".

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/sspanel_settings.h"
#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

// The settings' share of the candidate search.
struct CandidateInputs {
  // JSON array of strings: the operator's subscription hosts.
  std::string subscription_urls_json = "[]";
  // JSON array of {"url": …}: the operator's panel API URLs.
  std::string api_urls_json = "[]";
  // Put between a host and the token ("/sub" when the settings name none).
  std::string subscription_prefix{};
  // "key=value" texts appended to every URL but the templates'.
  std::vector<std::string> subscription_params{};
  std::optional<SspanelSubscriptionConfig> sspanel_subscription{};
};

// How the panel step ended.
struct PanelAnswer {
  enum class Kind {
    Answered,     // the panel gave the subscription information
    AuthInvalid,  // the panel rejected the session: `rejection` holds its error
    NoAnswer,     // a blank session, or any other panel failure
  };
  Kind kind = Kind::NoAnswer;
  std::optional<CoreError> rejection{};
};

struct SubscriptionCandidates {
  std::vector<std::string> urls{};  // in priority order, distinct
  PanelAnswer answer{};
};

// Never fails. `session_json` is the front end's Session JSON; blank or
// unreadable: no panel request (and no session token).
[[nodiscard]] SubscriptionCandidates subscription_candidates(QueltCore& core,
                                                             std::string_view session_json,
                                                             const CandidateInputs& inputs);

// Each non-empty URL with the non-blank `params` (as written) joined by "&"
// appended after "?", or after "&" when the URL already has a "?".
[[nodiscard]] std::vector<std::string> append_subscription_params(
    std::vector<std::string> urls, std::span<const std::string> params);

// The SSPanel template URLs of `config` for the subscription token `token`,
// distinct, in source order. Hosts without a scheme get "https://"; a path
// holding "{token}" has it filled, any other path is followed by the token.
[[nodiscard]] std::vector<std::string> sspanel_template_urls(
    const SspanelSubscriptionConfig& config, std::string_view token);

}  // namespace quelt
