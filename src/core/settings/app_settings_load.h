#pragma once
// Loading the operator's app settings once at start-up: the remote document
// (a main fetch channel, then a plain GET of each address in turn), else the
// built-in copy, else AppSettings::defaults(); then the sections that name a
// document of their own are expanded, sections the expansion left empty are
// refilled from the built-in copy, and the settings are applied to the core
// (app_settings_apply.h). Never fails: each failure is logged and the next
// source tried. Keeps nothing on disk.
//
// Blocking: call it from a thread that is not the core runtime's (the
// fetches and the endpoint choice block on that runtime).

#include <expected>
#include <functional>
#include <string>

#include "core/settings/app_settings.h"
#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

// Fetches the documents of the sections that name one and reads them into
// their sections, blocking until done; never fails (a section whose
// document cannot be had keeps what it had).
using RemoteSectionExpansion = std::function<AppSettings(QueltCore&, AppSettings)>;

// `url_list`: the document's addresses, separated by blanks, commas or
// semicolons; blank: no fetch. `bundled`: the built-in copy in the form
// decrypt_content reads; blank: none. `expand`: the remote section
// expansion; empty: sections stay as read.
[[nodiscard]] AppSettings load_app_settings(QueltCore& core, std::string url_list,
                                            std::string bundled,
                                            const RemoteSectionExpansion& expand = {});

// The remote document: {"decrypted_json":…,"empty_primary":…,"source":…}
// from the main channel, else from the first address of `url_list_json` (a
// JSON array of address texts) that answers a plain GET at all: status 200
// with a body gives source "fallback_http"; any other answer gives
// config_remote_fallback_http with the status.
[[nodiscard]] std::expected<std::string, CoreError> fetch_remote_app_config_android(
    QueltCore& core, std::string url_list_json);

}  // namespace quelt
