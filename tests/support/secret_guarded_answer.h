#pragma once
// A test server playing an engine's control API as an engine started with a
// secret serves it: a request without "Authorization: Bearer <secret>" is
// refused with 401, as the engine refuses it.

#include <string>
#include <utility>

#include "support/http_server.h"

namespace quelt::testing {

// Answers METHOD `path` on `server` with `answer` when the request carries
// `secret`, with 401 "Unauthorized" otherwise (replacing any script).
inline void answer_with_secret(HttpServer& server, std::string method, std::string path,
                               const std::string& secret, Answer answer) {
  server.handle(
      std::move(method), std::move(path),
      [expected = "Bearer " + secret, answer = std::move(answer)](const RecordedRequest& request) {
        if (request.header("Authorization") != expected) {
          return Answer::text(401, R"({"message":"Unauthorized"})");
        }
        return answer;
      });
}

}  // namespace quelt::testing
