/*
 * Writes a panel UserInfo as one compact JSON object by appending keys through a small writer that
 * tracks the comma separator, so the key order is the order of calls in user_info_to_json.
 * Optional fields go through optional, which writes null when the value is absent, or through
 * present_only, which drops the key. The expiry instant is first formatted as RFC 3339 UTC text.
 */
#include "core/session/user_info_json.h"

#include <chrono>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "platform/json.h"

namespace quelt {

namespace {

// floor, unlike truncation, keeps instants before 1970 on the right day: one second before the
// epoch gives 1969-12-31 and 23:59:59. Only whole seconds are written.
std::string rfc3339_utc(panel::UtcTime time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{time - day};
  const int year = static_cast<int>(date.year());
  // Years outside 0..9999 carry a sign, as RFC 3339's extended form does.
  const std::string year_text = year >= 0 && year <= 9999
                                    ? fmt::format("{:04}", year)
                                    : fmt::format("{}{:04}", year < 0 ? '-' : '+', std::abs(year));
  // For example, a year of -5 is written "-0005" and a year of 10000 is written "+10000".
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year_text,
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

// Starts with the opening brace already written. key puts a comma before every key except the
// first, and finish, which can only be called on an rvalue, closes the brace and hands over the
// text. Keys are not checked for repeats.
class ObjectWriter {
 public:
  std::string finish() && {
    out_ += '}';
    return std::move(out_);
  }

  void key(std::string_view name) {
    out_ += first_ ? "" : ",";
    first_ = false;
    json::append_string(out_, name);
    out_ += ':';
  }
  void text(std::string_view name, std::string_view value) {
    key(name);
    json::append_string(out_, value);
  }
  void signed_number(std::string_view name, std::int64_t value) {
    key(name);
    json::append_i64(out_, value);
  }
  void unsigned_number(std::string_view name, std::uint64_t value) {
    key(name);
    json::append_u64(out_, value);
  }
  void flag(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  void null(std::string_view name) {
    key(name);
    out_ += "null";
  }
  // write is a member-function pointer such as &ObjectWriter::text, applied to the contained
  // value; for example, an absent uuid gives "uuid":null.
  template <class T, class Write>
  void optional(std::string_view name, const std::optional<T>& value, Write write) {
    if (value) {
      (this->*write)(name, *value);
    } else {
      null(name);
    }
  }
  // Works like optional, except that an absent value writes neither the key nor null.
  template <class T, class Write>
  void present_only(std::string_view name, const std::optional<T>& value, Write write) {
    if (value) (this->*write)(name, *value);
  }

 private:
  std::string out_ = "{";
  bool first_ = true;
};

}  // namespace

std::string user_info_to_json(const panel::UserInfo& info) {
  ObjectWriter w;
  w.optional("id", info.id, &ObjectWriter::signed_number);
  // email and plan_name are written even when they are empty.
  w.text("email", info.email);
  w.optional("username", info.username, &ObjectWriter::text);
  w.text("plan_name", info.plan_name);
  w.optional("plan_id", info.plan_id, &ObjectWriter::signed_number);
  w.signed_number("balance", info.balance);
  w.signed_number("commission_balance", info.commission_balance);
  w.unsigned_number("total_traffic", info.total_traffic);
  w.unsigned_number("used_traffic", info.used_traffic);
  w.unsigned_number("upload", info.upload);
  w.unsigned_number("download", info.download);
  w.unsigned_number("remaining_traffic", info.remaining_traffic);
  // Handled here rather than through optional, because the instant must be formatted into text
  // first.
  if (info.expire_time) {
    w.text("expire_time", rfc3339_utc(*info.expire_time));
  } else {
    w.null("expire_time");
  }
  w.optional("reset_day", info.reset_day, &ObjectWriter::unsigned_number);
  w.unsigned_number("online_count", info.online_count);
  w.optional("device_limit", info.device_limit, &ObjectWriter::signed_number);
  w.optional("uuid", info.uuid, &ObjectWriter::text);
  w.optional("avatar_url", info.avatar_url, &ObjectWriter::text);
  w.flag("is_able_to_checkin", info.is_able_to_checkin);
  w.optional("invite_code", info.invite_code, &ObjectWriter::text);
  w.optional("telegram_id", info.telegram_id, &ObjectWriter::signed_number);
  w.flag("remind_expire", info.remind_expire);
  w.flag("remind_traffic", info.remind_traffic);
  w.present_only("gift_amount", info.gift_amount, &ObjectWriter::signed_number);
  w.present_only("enable_balance_notify", info.enable_balance_notify, &ObjectWriter::flag);
  w.present_only("enable_login_notify", info.enable_login_notify, &ObjectWriter::flag);
  w.present_only("enable_subscribe_notify", info.enable_subscribe_notify, &ObjectWriter::flag);
  w.present_only("enable_trade_notify", info.enable_trade_notify, &ObjectWriter::flag);
  return std::move(w).finish();
}

}  // namespace quelt
