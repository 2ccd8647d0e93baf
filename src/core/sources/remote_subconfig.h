#pragma once
// Expansion of the app settings sections that name a document of their own
// (sspanelMetronConfig, quickLinks, updateInfo, campusNetwork): the four
// documents are fetched at once (remote_source.h), each is read with its
// section's reader, and a usable result replaces the section's content; the
// section's source fields never change. Never fails: a section whose
// document cannot be had or read keeps what it had, with a log line (target
// "proxy_ffi::quelt_core::remote_source").

#include "core/settings/app_settings.h"
#include "core/sources/remote_source.h"

namespace quelt {

class QueltCore;

// Blocks the calling thread (a task of the core's runtime, or any thread)
// until all four fetches have ended.
[[nodiscard]] AppSettings expand_remote_subconfigs(AppSettings settings,
                                                   const RemoteSourceOptions &options = {});

// expand_remote_subconfigs run on the core's runtime; for load_app_settings.
// Call it from a thread that is not the runtime's.
[[nodiscard]] AppSettings expand_remote_subconfigs_blocking(QueltCore &core, AppSettings settings);

}  // namespace quelt
