#include "engine/ownership/loopback_listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quelt::engine {
namespace {

// A row is about 150 bytes (IPv4) or 180 (IPv6); a chunk holds dozens.
constexpr std::size_t kChunkBytes = 8192;
constexpr unsigned kListenState = 0x0A;
constexpr int kUidField = 7;                // after "N:", two addresses, state and three more
constexpr int kInodeField = kUidField + 2;  // after the uid and the timeout

// The blank-separated fields of one line, taken in turn.
struct Fields {
  const char* p;
  const char* end;

  bool next(const char** begin, std::size_t* size) {
    while (p < end && *p == ' ') ++p;
    *begin = p;
    while (p < end && *p != ' ') ++p;
    *size = static_cast<std::size_t>(p - *begin);
    return *size > 0;
  }
};

bool parse_hex(const char* text, std::size_t size, std::uint32_t* value) {
  if (size == 0 || size > 8) return false;
  std::uint32_t result = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    result = result << 4 | digit;
  }
  *value = result;
  return true;
}

bool parse_decimal(const char* text, std::size_t size, std::uint64_t limit, std::uint64_t* value) {
  std::uint64_t result = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (result > (limit - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return size > 0;
}

bool all_zero(const unsigned char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// `bytes` in network order: 4 of an IPv4 address or 16 of an IPv6 one.
bool is_loopback_or_any(const unsigned char* bytes, std::size_t size) {
  static constexpr unsigned char kLoopback4[] = {127, 0, 0, 1};
  static constexpr unsigned char kMappedPrefix[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (all_zero(bytes, size)) return true;
  if (size == 4) return std::memcmp(bytes, kLoopback4, 4) == 0;
  if (all_zero(bytes, 15) && bytes[15] == 1) return true;
  return std::memcmp(bytes, kMappedPrefix, 12) == 0 && std::memcmp(bytes + 12, kLoopback4, 4) == 0;
}

// "ADDRESS:PORT". The kernel prints each 32-bit address word as the host
// reads the network-order bytes, so copying the word back to memory
// restores network order on either byte order.
bool parse_local_address(const char* text, std::size_t size, SocketTableRow* row) {
  constexpr std::size_t kPortDigits = 4;
  if (size != 8 + 1 + kPortDigits && size != 32 + 1 + kPortDigits) return false;
  const std::size_t address_digits = size - 1 - kPortDigits;
  if (text[address_digits] != ':') return false;
  unsigned char bytes[16];
  for (std::size_t word = 0; word < address_digits / 8; ++word) {
    std::uint32_t value = 0;
    if (!parse_hex(text + word * 8, 8, &value)) return false;
    std::memcpy(bytes + word * 4, &value, 4);
  }
  std::uint32_t port = 0;
  if (!parse_hex(text + address_digits + 1, kPortDigits, &port)) return false;
  row->local_port = static_cast<std::uint16_t>(port);
  row->local_is_loopback_or_any = is_loopback_or_any(bytes, address_digits / 2);
  return true;
}

bool row_matches(const char* line, std::size_t size, std::uint16_t port, ListenerOwner* owner) {
  SocketTableRow row;
  if (!parse_socket_table_row(line, size, &row)) return false;
  if (!row.listening || !row.local_is_loopback_or_any || row.local_port != port) return false;
  *owner = {.found = true, .uid = static_cast<uid_t>(row.uid), .inode = row.inode};
  return true;
}

// Scans one table line by line up to the first matching row. A line longer
// than the buffer is no row of the kernel's and is passed over.
ListenerOwner find_in_table(const char* table, std::uint16_t port) {
  ListenerOwner owner;
  const int fd = ::open(table, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return owner;
  char buffer[kChunkBytes];
  std::size_t held = 0;
  bool skipping_long_line = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + held, sizeof buffer - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* start = buffer;
    const char* end = buffer + held + static_cast<std::size_t>(n);
    while (const auto* line_end = static_cast<const char*>(
               std::memchr(start, '\n', static_cast<std::size_t>(end - start)))) {
      if (!skipping_long_line &&
          row_matches(start, static_cast<std::size_t>(line_end - start), port, &owner)) {
        ::close(fd);
        return owner;
      }
      skipping_long_line = false;
      start = line_end + 1;
    }
    held = static_cast<std::size_t>(end - start);
    if (held == sizeof buffer) {
      skipping_long_line = true;
      held = 0;
    } else {
      std::memmove(buffer, start, held);
    }
  }
  ::close(fd);
  if (!skipping_long_line && held > 0) row_matches(buffer, held, port, &owner);
  return owner;
}

}  // namespace

bool parse_socket_table_row(const char* line, std::size_t size, SocketTableRow* row) {
  Fields fields{.p = line, .end = line + size};
  const char* field = nullptr;
  std::size_t field_size = 0;
  if (!fields.next(&field, &field_size) || field_size < 2 || field[field_size - 1] != ':') {
    return false;
  }
  std::uint64_t slot = 0;
  if (!parse_decimal(field, field_size - 1, UINT32_MAX, &slot)) return false;
  SocketTableRow parsed;
  if (!fields.next(&field, &field_size) || !parse_local_address(field, field_size, &parsed)) {
    return false;
  }
  std::uint32_t state = 0;
  if (!fields.next(&field, &field_size) ||  // the remote address
      !fields.next(&field, &field_size) || field_size != 2 || !parse_hex(field, 2, &state)) {
    return false;
  }
  parsed.listening = state == kListenState;
  for (int index = 4; index <= kUidField; ++index) {
    if (!fields.next(&field, &field_size)) return false;
  }
  std::uint64_t uid = 0;
  if (!parse_decimal(field, field_size, UINT32_MAX, &uid)) return false;
  parsed.uid = static_cast<std::uint32_t>(uid);
  for (int index = kUidField + 1; index <= kInodeField; ++index) {
    if (!fields.next(&field, &field_size)) return false;
  }
  if (!parse_decimal(field, field_size, UINT64_MAX, &parsed.inode)) return false;
  *row = parsed;
  return true;
}

ListenerOwner loopback_listener_owner(std::uint16_t port) {
  // A connection to 127.0.0.1 reaches an IPv4 listener on the port before
  // an IPv6-only one on ::, so the IPv4 table speaks first.
  const ListenerOwner owner = find_in_table("/proc/net/tcp", port);
  if (owner.found) return owner;
  return find_in_table("/proc/net/tcp6", port);
}

}  // namespace quelt::engine
