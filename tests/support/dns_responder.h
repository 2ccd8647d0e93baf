#pragma once
// A scripted DNS server on 127.0.0.1 for tests: UDP and TCP on one
// ephemeral port. Answers are scripted per question name (compared without
// ASCII case, a trailing dot ignored); a name without a script gets
// NXDOMAIN. Over UDP an answer larger than 512 bytes, or one scripted with
// `truncate_udp`, goes out empty with the TC bit, so the client asks again
// over TCP. Every query is recorded with its transport.
//
// Starts in the constructor, stops in the destructor (or stop()). Thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quelt::testing {

struct DnsRecord {
  enum class Type { Txt, Cname };
  Type type = Type::Txt;
  // The record's owner name; empty: the question's name.
  std::string owner{};
  // Txt: the character strings (each at most 255 octets), in order.
  std::vector<std::string> strings{};
  // Cname: the name it points to.
  std::string target{};

  static DnsRecord txt(std::vector<std::string> strings, std::string owner = "");
  static DnsRecord cname(std::string target, std::string owner = "");
};

struct DnsAnswer {
  enum class Code : std::uint8_t { NoError = 0, ServFail = 2, NxDomain = 3, Refused = 5 };
  Code code = Code::NoError;
  // In this order in the answer section.
  std::vector<DnsRecord> records{};
  bool truncate_udp = false;

  static DnsAnswer of(std::vector<DnsRecord> records);
};

struct DnsQuery {
  std::string name;  // as asked, labels joined with '.'
  std::uint16_t type = 0;
  bool tcp = false;
};

class DnsResponder {
 public:
  DnsResponder();
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  std::uint16_t port() const;

  // Answers every query for `name` with `answer` (replacing any script).
  void answer(const std::string& name, DnsAnswer answer);
  std::vector<DnsQuery> queries() const;

  // Idempotent.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelt::testing
