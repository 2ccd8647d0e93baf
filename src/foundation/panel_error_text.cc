/*
 * Maps a panel's free-text refusal or check-in reply to a stable error code by keyword search. It
 * also turns a server's error body into a short explanation, with URLs, credentials, long tokens
 * and host:port pairs masked. Classification trims and lowercases the text, then tries the keyword
 * rules in table order and returns the first match. The sanitizer trims and caps the body, and
 * three collectors add byte ranges found in a lower-cased copy. After the ranges are merged, it
 * copies the original character by character, replacing each masked span with a single "***".
 */
#include "foundation/panel_error_text.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "foundation/byte_ranges.h"
#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

// A code and the substrings that select it. The keywords are written in lower case because the
// text is lowercased before matching.
struct KeywordRule {
  std::string_view code;
  std::initializer_list<std::string_view> keywords;
};

// Refusals about two-factor authentication or an inviter: no code describes them.
constexpr std::string_view kPanelErrorExclusions[] = {
    "两步验证", "兩步驗證",   "二步验证",   "二步驗證", "2fa",
    "totp",     "two-factor", "two factor", "邀请人",   "邀請人"};

// Tried in order; the first row with a matching keyword wins. The order
// decides overlaps: an expired code before the generic code row, "already
// sent" as rate limiting before anything else about codes, and the generic
// "try again later" last.
const KeywordRule kPanelErrorRules[] = {
    {"panel_auth_code_expired",
     {"验证码已过期", "验证码过期", "驗證碼已過期", "code has expired", "code expired",
      "認証コードの有効期限", "인증 코드가 만료", "срок действия кода", "mã xác minh đã hết hạn",
      "کد منقضی", "انتهت صلاحية الرمز"}},
    {"panel_captcha_required", {"点击按钮进行验证", "點擊按鈕進行驗證"}},
    {"panel_auth_rate_limited", {"已发送", "已發送", "has been sent"}},
    {"panel_auth_code_invalid",
     {"验证码", "驗證碼", "令牌有误", "令牌有誤", "token error", "verification code",
      "invalid code", "認証コード", "인증 코드", "код подтверждения", "mã xác minh", "کد تأیید",
      "رمز التحقق"}},
    {"panel_auth_email_taken",
     {"已注册",
      "已註冊",
      "已经注册",
      "已經註冊",
      "被注册",
      "被註冊",
      "已存在",
      "在系统中存在",
      "在系統中存在",
      "已被使用",
      "already registered",
      "already exists",
      "already in use",
      "email is registered",
      "登録済み",
      "이미 가입",
      "уже зарегистрирован",
      "đã được đăng ký",
      "قبلاً ثبت شده",
      "مسجل بالفعل"}},
    {"panel_auth_account_not_found",
     {"不存在", "未注册", "未註冊", "does not exist", "not found", "not registered", "存在しません",
      "존재하지 않", "не найден", "không tồn tại", "وجود ندارد", "غير موجود"}},
    {"panel_auth_password_rule",
     {"密码长度",
      "密碼長度",
      "密码至少",
      "密碼至少",
      "密码太短",
      "密碼太短",
      "密码不能为空",
      "密碼不能為空",
      "密码无效",
      "密碼無效",
      "password must",
      "password is too short",
      "password cannot be empty",
      "at least 8",
      "パスワードは",
      "비밀번호는",
      "пароль должен",
      "mật khẩu phải",
      "رمز عبور باید",
      "يجب أن تتكون كلمة المرور"}},
    {"panel_auth_rate_limited",
     {"过于频繁", "過於頻繁", "频繁", "頻繁", "次数过多", "次數過多", "分钟后再试", "分鐘後再試",
      "too many", "rate limit", "try again after", "너무 자주", "слишком часто", "quá nhiều",
      "بیش از حد", "محاولات كثيرة"}},
    {"panel_auth_bad_credentials",
     {"密码错误", "密碼錯誤", "密码不正确", "账号或密码", "帳號或密碼", "邮箱或密码", "郵箱或密碼",
      "incorrect email or password", "incorrect password", "wrong password", "invalid credentials",
      "password is incorrect", "パスワードが正しくありません", "비밀번호가 올바르지",
      "неверный пароль", "mật khẩu không đúng", "رمز عبور نادرست", "كلمة المرور غير صحيحة"}},
    {"panel_auth_account_banned",
     {"封禁", "已禁用", "已停用", "停止使用", "banned", "suspended", "アカウントは停止", "정지되었",
      "заблокирован", "bị khóa", "مسدود شده", "محظور"}},
    {"panel_auth_invite_required",
     {"邀请码", "邀請碼", "invite code", "invitation code", "招待コード", "초대 코드",
      "код приглашения", "mã mời", "کد دعوت", "رمز الدعوة"}},
    // The Persian keyword holds a ZERO WIDTH NON-JOINER between its two parts.
    {"panel_auth_registration_closed",
     {"关闭注册", "關閉註冊", "停止注册", "暂停注册", "未开放注册", "未開放註冊",
      "registration is closed", "registration closed", "registration has closed", "新規登録は停止",
      "회원가입이 중단", "регистрация закрыта", "đăng ký đã đóng", "ثبت\u200cنام بسته",
      "التسجيل مغلق"}},
    {"panel_auth_email_not_allowed",
     {"邮箱后缀", "郵箱後綴", "不支持的邮箱", "邮箱格式", "郵箱格式", "别名邮箱", "別名郵箱",
      "gmail alias", "昵称", "暱稱", "email suffix", "email is not allowed", "invalid email",
      "メールアドレスは使用できません", "사용할 수 없는 이메일", "адрес не разрешён",
      "email không được", "ایمیل مجاز نیست", "البريد الإلكتروني غير مسموح"}},
    {"panel_register_failed", {"注册失败", "註冊失敗", "register failed"}},
    {"panel_password_reset_failed", {"重置失败", "重置失敗", "reset failed"}},
    {"msg_request_failed", {"未知错误", "未知錯誤", "unknown error"}},
    {"panel_auth_rate_limited", {"请稍后", "請稍後", "try again later"}},
};

// Checked in this order, with no exclusion list: "not available" in the disabled row wins over the
// unavailable row, and "签到未开启" gives msg_checkin_disabled.
const KeywordRule kCheckinRules[] = {
    {"msg_checkin_disabled",
     {"未开启", "未開啟", "未启用", "未啟用", "not enabled", "not available", "disabled"}},
    {"msg_checkin_unavailable",
     {"没有订阅", "沒有訂閱", "无有效套餐", "無有效套餐", "无法签到", "無法簽到", "未激活",
      "no active plan", "no subscription", "구독이 없", "нет активной подписки", "chưa có gói",
      "لا يوجد اشتراك"}},
    {"msg_checkin_already",
     {"已签到", "已簽到", "已经签到", "已經簽到", "签到过", "簽到過", "already checked",
      "already check", "already signed", "이미 출석", "уже отмет", "đã điểm danh"}},
};

// Keys whose values the sanitizer masks, in search order.
constexpr std::string_view kSensitiveBodyKeys[] = {
    "auth_data", "token",  "bearer",  "password",   "passwd",        "secret",
    "jwt",       "apikey", "api_key", "credential", "authorization", "session_id"};

// Counted in characters by take_chars, so a long multi-byte body is cut at a character boundary
// before any scanning.
constexpr std::size_t kMaxInputChars = 4096;
// Counts kept characters plus three for each mask; a longer result is cut to 512 characters and
// "…" is appended.
constexpr std::size_t kMaxOutputChars = 512;
// A run of 16 or more token characters is masked whether or not a key comes before it. A host of
// that length is masked together with its port even without a dot.
constexpr std::size_t kLongTokenChars = 16;
// Without a separator, "token abc" stays visible but "token abcdefghijkl" (12 characters) is
// masked.
constexpr std::size_t kBareValueMinChars = 12;
// A wrapped value, and each continuation line joined to it, must have at least 8 token characters.
constexpr std::size_t kContinuedValueMinChars = 8;
constexpr std::string_view kMask = "***";

// A plain substring search, not a whole-word match: "频繁" also matches inside "过于频繁". It is a
// template so it accepts both arrays and initializer lists.
template <class Keywords>
bool contains_any(std::string_view text, const Keywords& keywords) {
  return std::any_of(std::begin(keywords), std::end(keywords),
                     [text](std::string_view k) { return text.find(k) != std::string_view::npos; });
}

// Trims before lowercasing, so the keyword "code expired" also matches " Code Expired ".
std::string normalize(std::string_view text) { return unicode::to_lowercase(unicode::trim(text)); }

// The character starting at text[0] (non-empty). An ill-formed sequence is
// taken one byte at a time, as U+FFFD, which is neither letter nor digit.
unicode::Utf8Char next_char(std::string_view text) {
  // Only the sanitizer walks text with this function. It copies raw bytes by length, so an invalid
  // byte passes through unchanged but never counts toward kept_alphanumeric.
  if (const auto decoded = unicode::decode_utf8_at(text, 0)) return *decoded;
  return {U'\uFFFD', 1};
}

bool is_one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }
bool is_scheme_char(char c) { return ascii::is_alnum(c) || is_one_of(c, "+-."); }
bool is_url_char(char c) { return ascii::is_alnum(c) || is_one_of(c, "!#$%&()*+,-./:;=?@[]_~"); }
bool is_url_trailing_punct(char c) { return is_one_of(c, "!),.:;?]"); }
// Covers the base64 and JWT alphabets.
bool is_token_char(char c) { return ascii::is_alnum(c) || is_one_of(c, "+-./=_"); }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_blank_or_break(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Scheme, "://" and the URL characters after it, less trailing punctuation.
void collect_urls(std::string_view l, std::vector<ByteRange>& ranges) {
  std::size_t from = 0;
  while (true) {
    // Each "://" starts one range. The search resumes after the previous range, so every URL in
    // the text is collected.
    const std::size_t sep = l.find("://", from);
    if (sep == std::string_view::npos) return;
    std::size_t start = sep;
    while (start > 0 && is_scheme_char(l[start - 1])) --start;
    std::size_t end = sep + 3;
    while (end < l.size() && is_url_char(l[end])) ++end;
    while (end > sep + 3 && is_url_trailing_punct(l[end - 1])) --end;
    ranges.push_back({start, end});
    from = end;
  }
}

// Values after a sensitive key. With a separator (":", "=", "：", "＝") the
// key goes too and any value counts; a bare "key value" needs a long value.
void collect_credentials(std::string_view l, std::vector<ByteRange>& ranges) {
  constexpr std::string_view kFullWidthColon = "\uFF1A";
  constexpr std::string_view kFullWidthEquals = "\uFF1D";
  for (std::string_view key : kSensitiveBodyKeys) {
    std::size_t from = 0;
    while (true) {
      const std::size_t at = l.find(key, from);
      if (at == std::string_view::npos) break;
      // Moving past the match before the boundary checks keeps a rejected match from being found
      // again.
      from = at + key.size();
      const std::size_t after = at + key.size();
      // Word boundaries: "mytoken" and "tokens" are skipped, while "x-token" and "token_id" are
      // not.
      if (at > 0 && ascii::is_alnum(l[at - 1])) continue;
      if (after < l.size() && ascii::is_alnum(l[after])) continue;

      std::size_t p = after;
      bool separator = false;
      // Skips any mix of blanks, quotes and separators, so for "password": "abc" the value found
      // is abc, with separator set.
      while (p < l.size()) {
        const std::string_view rest = l.substr(p);
        if (rest[0] == ' ' || rest[0] == '\t' || is_quote(rest[0])) {
          ++p;
        } else if (rest[0] == ':' || rest[0] == '=') {
          separator = true;
          ++p;
        } else if (rest.starts_with(kFullWidthColon) || rest.starts_with(kFullWidthEquals)) {
          separator = true;
          // Both full-width forms are three bytes in UTF-8, so the colon's size serves for either.
          p += kFullWidthColon.size();
        } else {
          break;
        }
      }
      const std::size_t value_start = p;
      while (p < l.size() && is_token_char(l[p])) ++p;
      const std::size_t value_len = p - value_start;
      // A missing value, or a short value without a separator, adds no range for this occurrence.
      if (value_len == 0 || (value_len < kBareValueMinChars && !separator)) continue;

      std::size_t start = separator ? at : value_start;
      // With a separator, the key is masked too, along with a quote just before it and a quote
      // right after the value, so all of "password": "abc" becomes one span.
      if (separator && at > 0 && is_quote(l[at - 1])) --start;
      std::size_t end = p;
      if (end < l.size() && is_quote(l[end])) ++end;
      // A long value wrapped onto following lines goes with it.
      if (value_len >= kContinuedValueMinChars) {
        while (true) {
          std::size_t q = end;
          bool line_break = false;
          while (q < l.size() && is_blank_or_break(l[q])) {
            line_break = line_break || l[q] == '\n' || l[q] == '\r';
            ++q;
          }
          // A continuation needs at least one line break among the blanks, so a following word on
          // the same line is never taken.
          if (!line_break) break;
          std::size_t r = q;
          while (r < l.size() && is_token_char(l[r])) ++r;
          // Lines keep being joined while each next line offers 8 or more token characters.
          if (r - q < kContinuedValueMinChars) break;
          end = r;
        }
      }
      ranges.push_back({start, end});
    }
  }
}

// Long opaque tokens, and host:port pairs (a long host, or a dotted name or
// address) together with their port.
void collect_tokens_and_hosts(std::string_view l, std::vector<ByteRange>& ranges) {
  std::size_t i = 0;
  while (i < l.size()) {
    if (!is_token_char(l[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < l.size() && is_token_char(l[j])) ++j;
    const std::size_t run = j - i;
    if (j < l.size() && l[j] == ':') {
      std::size_t k = j + 1;
      while (k < l.size() && ascii::is_digit(l[k])) ++k;
      const std::size_t digits = k - (j + 1);
      const bool port_ends = k == l.size() || !(ascii::is_alpha(l[k]) || is_token_char(l[k]));
      if (digits >= 1 && digits <= 5 && port_ends) {
        const std::string_view host = l.substr(i, run);
        const bool dotted_name = host.find('.') != std::string_view::npos &&
                                 std::all_of(host.begin(), host.end(), [](char c) {
                                   return ascii::is_alnum(c) || c == '-' || c == '.';
                                 });
        if (run >= kLongTokenChars || dotted_name) ranges.push_back({i, k});
        // Resuming at the ':' means the port digits are scanned again as an ordinary short run,
        // which adds nothing.
        i = j;
        continue;
      }
    }
    // Outside a host:port, only length decides, so "abcdef0123456789" (16 characters) is masked.
    if (run >= kLongTokenChars) ranges.push_back({i, j});
    i = j;
  }
}

}  // namespace

std::optional<std::string_view> classify_panel_error_text(std::string_view text) {
  const std::string normalized = normalize(text);
  // Exclusions take priority over every rule: "两步验证码错误" gives nothing rather than
  // panel_auth_code_invalid.
  if (normalized.empty() || contains_any(normalized, kPanelErrorExclusions)) return std::nullopt;
  // The first match in table order wins: "验证码已发送" hits the "already sent" row before the generic
  // code row and becomes panel_auth_rate_limited.
  for (const KeywordRule& rule : kPanelErrorRules) {
    if (contains_any(normalized, rule.keywords)) return rule.code;
  }
  // With no match, core_error_from_panel keeps the failing operation's default code.
  return std::nullopt;
}

std::optional<std::string_view> classify_checkin_text(std::string_view text) {
  const std::string normalized = normalize(text);
  if (normalized.empty()) return std::nullopt;
  for (const KeywordRule& rule : kCheckinRules) {
    if (contains_any(normalized, rule.keywords)) return rule.code;
  }
  return std::nullopt;
}

std::optional<std::string> sanitize_error_body(std::string_view text) {
  const std::string_view trimmed = unicode::trim(text);
  // A blank or whitespace-only body gives nothing.
  if (trimmed.empty()) return std::nullopt;
  const std::string t = take_chars(trimmed, kMaxInputChars);
  // Scanning uses this lower-cased copy so that keys and schemes match in any case; the ranges it
  // yields are applied to t at the same byte offsets.
  const std::string l = ascii::lower(t);
  // A body containing "<html" or "<!doctype" anywhere gives nothing.
  if (l.find("<html") != std::string::npos || l.find("<!doctype") != std::string::npos) {
    return std::nullopt;
  }

  std::vector<ByteRange> ranges;
  collect_urls(l, ranges);
  collect_credentials(l, ranges);
  collect_tokens_and_hosts(l, ranges);
  // The walk below only moves next_range forward, so it relies on these ranges being ordered and
  // merged.
  const std::vector<ByteRange> masked = merge_ranges(std::move(ranges));

  std::string out;
  out.reserve(t.size());
  bool kept_alphanumeric = false;
  std::size_t chars = 0;
  std::size_t next_range = 0;
  for (std::size_t pos = 0; pos < t.size();) {
    const unicode::Utf8Char d = next_char(std::string_view(t).substr(pos));
    while (next_range < masked.size() && masked[next_range].end <= pos) ++next_range;
    // A character whose first byte lies inside a range is dropped entirely, even if the range ends
    // partway through it.
    if (next_range < masked.size() && masked[next_range].start <= pos) {
      // Consecutive masked characters leave one "***". Separate ranges each get their own mask
      // because kept text lies between them.
      if (!std::string_view(out).ends_with(kMask)) {
        out += kMask;
        chars += kMask.size();
      }
    } else {
      out.append(t, pos, d.len);
      ++chars;
      kept_alphanumeric = kept_alphanumeric || unicode::is_alphanumeric(d.cp);
    }
    pos += d.len;
  }
  // A result with no letter or digit gives nothing. For example, "password=hunter2" is masked
  // whole to "***".
  if (!kept_alphanumeric) return std::nullopt;
  // Cutting at 512 characters may split a "***".
  if (chars > kMaxOutputChars) return take_chars(out, kMaxOutputChars) + "\u2026";
  return out;
}

// n counts Unicode characters, not bytes; text shorter than n comes back whole.
std::string take_chars(std::string_view text, std::size_t n) {
  return std::string(unicode::truncate_chars(text, n));
}

}  // namespace quelt
