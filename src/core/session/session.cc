/*
 * Reads a Session from JSON text through a declarative field table and writes it back by hand in a
 * fixed key order. A read failure becomes a logged CoreError that carries the reader's error text.
 */
#include "core/session/session.h"

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/json_reader.h"
#include "platform/log.h"

namespace quelt {

namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::panel";

const json::Record<panel::Session>& session_record() {
  // Built once, on the first call. Only panel_type needs its own reader, read_panel_type; the
  // other fields use the default ones.
  static const json::Record<panel::Session> record =
      json::Record<panel::Session>("struct Session")
          .field("token", &panel::Session::token)
          .field("panel_url", &panel::Session::panel_url)
          .field("panel_type", &panel::Session::panel_type, &panel::read_panel_type)
          .field("api_prefix", &panel::Session::api_prefix);
  return record;
}

}  // namespace

std::expected<panel::Session, CoreError> parse_session(std::string_view text) {
  auto session =
      json::read_text(text, [](json::Source& source) { return session_record().read(source); });
  if (session) return std::move(*session);
  const std::string error = session.error().text();
  log::warn(kTarget, fmt::format("[Panel] Session 解析失败 len={}b err={}", text.size(), error));
  return std::unexpected(CoreError::internal("config_session_parse_failed", error));
}

std::string session_to_json(const panel::Session& session) {
  std::string out = "{\"token\":";
  json::append_string(out, session.token);
  out += ",\"panel_url\":";
  json::append_string(out, session.panel_url);
  out += ",\"panel_type\":";
  json::append_string(out, panel::serialized_name(session.panel_type));
  out += ",\"api_prefix\":";
  // An absent prefix still writes the key, as null, and parse_session reads that null back as
  // absent.
  if (session.api_prefix) {
    json::append_string(out, *session.api_prefix);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace quelt
