/*
 * Checks that transport_failure_of, given an HTTP error and the URL it hit, keeps the error kind
 * and only the URL's host with any port, dropping user info, path and query; text that is not a
 * URL gives an empty host.
 */
#include "foundation/transport_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt {
namespace {

TEST(TransportFailureOf, KeepsTheKindAndOnlyTheHost) {
  struct Row {
    std::string url;
    std::string host;
  };
  const Row rows[] = {
      {"http://127.0.0.1:37327/api/v1/client/subscribe?token=secret", "127.0.0.1:37327"},
      {"https://user:pw@sub.example/link/secret", "sub.example"},
      {"http://[::1]:8080/x", "[::1]:8080"},
      {"not a url", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    const http::HttpError error{.kind = http::HttpError::Kind::Timeout, .message = "m"};
    EXPECT_EQ(transport_failure_of(error, row.url),
              (TransportFailure{.kind = http::HttpError::Kind::Timeout, .host = row.host}));
  }
}

}  // namespace
}  // namespace quelt
