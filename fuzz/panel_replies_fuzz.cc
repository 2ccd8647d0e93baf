// Panel replies come from the operator's server or from whatever sits in
// front of it (CDN pages, captive portals, middle boxes): any status, header
// and body must be judged and read without a crash or a hang.
//
// Input: the first byte picks the path. Even: the rest is a reply body, read
// by the Metron settings reader and, when it is JSON, by every reply reader.
// Odd: bits 1 and 2 are `quiet` and `replayable`, the next two bytes the
// status; then the reply's URL on the first line, header lines ("Name:
// value") up to an empty line, and the body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "panel/classify.h"
#include "panel/ppanel.h"
#include "panel/reply_fields.h"
#include "panel/sspanel_account.h"
#include "panel/sspanel_metron_config.h"
#include "panel/v2board.h"
#include "platform/http.h"
#include "platform/json.h"

namespace quelt::fuzz::panel_replies_fuzz {

namespace json = quelt::json;
namespace panel = quelt::panel;

void read_body(std::string_view text) {
  if (auto config = panel::parse_sspanel_metron_config(text); !config) {
    (void)config.error().text();
  }
  auto parsed = json::parse(text);
  if (!parsed) return;
  const json::Value& reply = *parsed;
  const json::Value& data = panel::member(reply, "data");

  (void)panel::parse_v2board_user_info(data);
  (void)panel::parse_v2board_plan(data);
  (void)panel::parse_server_rates(data);
  const panel::PPanelSiteConfig site = panel::parse_site_config(data);
  (void)panel::ppanel_subscribe_url(site, "tok", "https://panel.test");
  (void)panel::parse_ppanel_plan(data);
  (void)panel::parse_panel_datetime(reply);
  (void)panel::parse_panel_datetime(data);
  (void)panel::sspanel_sub_token(data);
  if (auto checked = panel::check_ppanel_response(reply, "fuzz"); !checked) {
    (void)panel::to_string(checked.error());
  }
  (void)panel::response_message(reply);
  (void)panel::body_preview(reply);
  (void)panel::json_as_u64(data);
  (void)panel::json_as_bool(data, false);
}

// The HTTP client hands over header values trimmed of blanks.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits off the text up to the next '\n' (a '\r' before it dropped).
std::string_view take_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

void classify(std::uint8_t flags, std::string_view rest) {
  if (rest.size() < 2) return;
  quelt::http::HttpResponse reply;
  reply.status = static_cast<std::uint16_t>(
      (static_cast<unsigned char>(rest[0]) << 8 | static_cast<unsigned char>(rest[1])) % 600);
  rest.remove_prefix(2);
  reply.final_url = take_line(rest);
  while (!rest.empty()) {
    const std::string_view line = take_line(rest);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    reply.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }
  reply.body = rest;
  const bool quiet = (flags & 0x02) != 0;
  const bool replayable = (flags & 0x04) != 0;
  auto judged = panel::classify_response(reply, quiet, "fuzz-agent", replayable);
  if (!judged) (void)panel::to_string(judged.error());
}

}  // namespace quelt::fuzz::panel_replies_fuzz

QUELT_FUZZ_TARGET(panel_replies_fuzz) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 0x01) == 0) {
    read_body(rest);
  } else {
    classify(data[0], rest);
  }
  return 0;
}
