#pragma once
// The file-name prefix of the log files ("{prefix}-{date}.log"). One
// process-wide text, "app" until the front end sets its own; the writer
// reads it whenever it opens a file, so a change reaches the file name at
// the next open (day change, rotation, deleted file). Thread-safe.

#include <string>
#include <string_view>

namespace quelt {

// Keeps ASCII letters (lower-cased), digits, "_" and "-" of `raw`, drops
// everything else, stops after 32 kept characters; "app" when none is kept.
[[nodiscard]] std::string sanitize_log_prefix(std::string_view raw);

// Stores sanitize_log_prefix(raw). A change prints "[log] 日志文件名前缀已更新
// old={} new={}（下次跨日轮转生效）" on standard error; an equal value, or a
// store whose lock was poisoned, changes and prints nothing.
void set_log_file_prefix(std::string_view raw);

// A copy of the stored prefix; "app" when the store's lock is poisoned.
[[nodiscard]] std::string current_log_prefix();

// Stores "{name}-{variant}" with both parts filtered like
// sanitize_log_prefix: the variant to at most 16 characters, the name to at
// most 31 minus the variant's length ("app" for an empty name or one with
// nothing left). An empty variant stores the sanitized name alone.
void set_log_prefix_for_app(std::string_view name, std::string_view variant);

// The sanitized next-to-last "."-separated piece of an application id (the
// only piece when there is one): "a.b.c" gives "b".
[[nodiscard]] std::string app_short_name(std::string_view id);

}  // namespace quelt
