#include "platform/dns.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "support/dns_responder.h"

namespace quelt::dns {
namespace {

using testing::DnsAnswer;
using testing::DnsRecord;
using testing::DnsResponder;

// Points the resolver at the responder alone; the server is given as a literal loopback address
// because host names are rejected as BadConfig (see NameServersMustBeAddresses).
ResolverConfig local(const DnsResponder& responder) {
  return ResolverConfig{.servers = {{"127.0.0.1", responder.port()}}};
}

TEST(DnsLookupTxt, RecordsInAnswerOrderWithTheirStringsAfterACname) {
  DnsResponder responder;
  // The answer starts with a CNAME and then carries TXT records owned by its target, so the lookup
  // must skip the CNAME record and keep the TXT records in the order they arrive, each with its
  // own strings, including the empty one in the middle.
  responder.answer("cfg.example.test",
                   DnsAnswer::of({DnsRecord::cname("real.example.test"),
                                  DnsRecord::txt({"ab", "", "cd"}, "real.example.test"),
                                  DnsRecord::txt({"second"}, "real.example.test")}));
  auto records = lookup_txt("cfg.example.test", local(responder));
  ASSERT_TRUE(records) << records.error().message;
  // Strings are not joined: the first record keeps three separate strings, "ab", "", "cd", and the
  // second record keeps one.
  const std::vector<TxtRecord> expected = {{{"ab", "", "cd"}}, {{"second"}}};
  EXPECT_EQ(*records, expected);
  // Exactly one query: the resolver must not ask again for the CNAME target, because the target's
  // records came in the same answer. The query carries the name as asked, with type 16.
  ASSERT_EQ(responder.queries().size(), 1u);
  EXPECT_EQ(responder.queries()[0].name, "cfg.example.test");
  EXPECT_EQ(responder.queries()[0].type, 16);
}

TEST(DnsLookupTxt, ATruncatedAnswerIsAskedAgainOverTcp) {
  DnsResponder responder;
  // Three full strings: too large for a plain UDP answer.
  const std::vector<std::string> strings = {std::string(255, 'a'), std::string(255, 'b'),
                                            std::string(100, 'c')};
  responder.answer("big.example.test", DnsAnswer::of({DnsRecord::txt(strings)}));
  auto records = lookup_txt("big.example.test", local(responder));
  ASSERT_TRUE(records) << records.error().message;
  EXPECT_EQ(*records, std::vector<TxtRecord>{{strings}});
  const auto queries = responder.queries();
  // Two queries: the first, over UDP, gets a truncated reply, and the same question is then
  // repeated over TCP, where all 610 bytes of strings fit.
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_FALSE(queries[0].tcp);
  EXPECT_TRUE(queries[1].tcp);
}

TEST(DnsLookupTxt, FailuresCarryTheResolversText) {
  DnsResponder responder;
  responder.answer("cname-only.example.test",
                   DnsAnswer::of({DnsRecord::cname("elsewhere.example.test")}));
  // Refused is the only field set, so this answer carries no records at all.
  responder.answer("refused.example.test", DnsAnswer{.code = DnsAnswer::Code::Refused});
  struct Row {
    const char* name;
    Error::Kind kind;
    const char* message;
  };
  // missing.example.test has no registered answer and ends as NotFound; cname-only gets an answer
  // holding only a CNAME, which counts as NoData rather than NotFound. Messages are compared word
  // for word.
  const Row rows[] = {
      {"missing.example.test", Error::Kind::NotFound, "Domain name not found"},
      {"cname-only.example.test", Error::Kind::NoData, "DNS server returned answer with no data"},
      {"refused.example.test", Error::Kind::Refused, "Could not contact DNS servers"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto records = lookup_txt(row.name, local(responder));
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().kind, row.kind);
    EXPECT_EQ(records.error().message, row.message);
  }
}

// A UDP socket that never answers.
struct SilentServer {
  // sin_port stays 0 from value-initialisation, so bind lets the kernel choose a free port, which
  // getsockname then reads back. fd is already open here because member initialisers run before
  // the constructor body.
  SilentServer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  fs::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
};

TEST(DnsLookupTxt, ASilentServerTimesOutAndAStopEndsTheWait) {
  SilentServer silent;
  // A single 50 ms attempt makes the timeout case end quickly.
  ResolverConfig config{.servers = {{"127.0.0.1", silent.port}},
                        .timeout = std::chrono::milliseconds(50),
                        .attempts = 1};
  auto timed_out = lookup_txt("quiet.example.test", config);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Error::Kind::Timeout);

  // With an hour-long timeout, only the stop can end the wait. The stop is requested before the
  // call, so the lookup must notice the token and return Cancelled rather than Timeout.
  config.timeout = std::chrono::hours(1);
  std::stop_source stop;
  stop.request_stop();
  auto cancelled = lookup_txt("quiet.example.test", config, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, Error::Kind::Cancelled);
}

// Both requests go out at once: a dead first resolver with a 30 s time-out
// costs nothing while the second answers. Asked one after another, the
// lookup would still be waiting when the test gives up (well before 30 s)
// and come back cancelled.
TEST(DnsLookupTxt, ADeadFirstResolverDoesNotHoldUpTheSecond) {
  SilentServer dead;
  DnsResponder responder;
  responder.answer("cfg.example.test", DnsAnswer::of({DnsRecord::txt({"live"})}));
  const ResolverConfig config{
      .servers = {{"127.0.0.1", dead.port}, {"127.0.0.1", responder.port()}},
      .timeout = std::chrono::seconds(30),
      .attempts = 1};
  // A watchdog thread waits up to 10 s for the lookup to finish and otherwise requests a stop. A
  // resolver that asked the dead server first would then return Cancelled instead of hanging for
  // 30 s. give_up is declared before the watchdog, so it outlives the thread that uses it.
  const auto bounded_lookup = [&config](std::string_view name) {
    std::stop_source give_up;
    std::promise<void> finished;
    std::jthread watchdog([&give_up, done = finished.get_future()] {
      if (done.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
        give_up.request_stop();
      }
    });
    auto records = lookup_txt(name, config, give_up.get_token());
    // Setting the promise wakes the watchdog at once; without it, the jthread's join at the end of
    // the lambda would wait the full 10 s.
    finished.set_value();
    return records;
  };

  auto records = bounded_lookup("cfg.example.test");
  ASSERT_TRUE(records) << records.error().message;
  EXPECT_EQ(*records, std::vector<TxtRecord>{{{"live"}}});
  // The dead resolver was asked too, at the same time.
  char datagram[512];
  // MSG_DONTWAIT makes this read return at once: a positive byte count means a query was already
  // queued at the dead server.
  EXPECT_GT(::recv(dead.fd.get(), datagram, sizeof datagram, MSG_DONTWAIT), 0);

  // A name that does not exist is a settled answer too.
  auto missing = bounded_lookup("missing.example.test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Error::Kind::NotFound);
}

TEST(DnsLookupTxt, NameServersMustBeAddresses) {
  // Neither an empty server list nor a server given by host name is accepted; both fail as
  // BadConfig.
  for (const ResolverConfig& config :
       {ResolverConfig{}, ResolverConfig{.servers = {{"dns.example.test"}}}}) {
    auto records = lookup_txt("x.example.test", config);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().kind, Error::Kind::BadConfig);
  }
}

}  // namespace
}  // namespace quelt::dns
