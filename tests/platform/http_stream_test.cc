/*
 * Tests the client's streaming send against a local test server. A Recording gives the client a
 * receiver whose head callback notes each status and final URL, and whose chunk callback collects
 * body pieces. Each test sets up server answers, calls fetch, and then compares the returned
 * response with what the receiver saw. The callbacks' return values let a test stop the exchange
 * at the head or after a set number of chunks, and the client reports that stop as a Cancelled
 * error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http.h"
#include "support/http_server.h"

namespace quelt::http {
namespace {

using quelt::testing::Answer;
using quelt::testing::HttpServer;

// What a receiver saw, and a switch to stop at the head or a chunk.
struct Recording {
  std::vector<std::uint16_t> head_statuses;
  std::string head_final_url;
  std::vector<std::string> chunks;
  bool accept_head = true;
  // The chunk callback refuses once chunks.size() reaches this value. For example, 1 keeps the
  // first chunk and then refuses. The default of 1000 is far above the three chunks these tests
  // send.
  std::size_t accept_chunks = 1000;

  StreamReceiver receiver() {
    return StreamReceiver{.on_head =
                              [this](const HttpResponse& head) {
                                // The head comes before any body, so its body field must be empty;
                                // the body pieces come only through on_chunk.
                                EXPECT_TRUE(head.body.empty());
                                head_statuses.push_back(head.status);
                                head_final_url = head.final_url;
                                return accept_head;
                              },
                          .on_chunk =
                              [this](std::string_view chunk) {
                                chunks.emplace_back(chunk);
                                // Returns true while the count is below the limit. With
                                // accept_chunks = 1, the first chunk "one" makes the size 1, and
                                // the callback returns false.
                                return chunks.size() < accept_chunks;
                              }};
  }
  std::string body() const {
    std::string all;
    for (const auto& chunk : chunks) all += chunk;
    return all;
  }
};

class HttpStreamTest : public ::testing::Test {
 protected:
  // Sends through the streaming path, so the body goes to the recording and not into the returned
  // response.
  std::expected<HttpResponse, HttpError> fetch(std::string_view path, Recording& recording) {
    HttpRequest request;
    request.url = server_.url(path);
    return client_.send_streaming(request, recording.receiver());
  }

  HttpServer server_;
  HttpClient client_;
};

TEST_F(HttpStreamTest, HandsTheFinalHeadThenTheBodyInPieces) {
  Answer streamed;
  streamed.chunks = {"first ", "second ", "third"};
  server_.answer("GET", "/data", streamed);
  // The redirect's own body never reaches the receiver.
  Answer moved = Answer::text(302, "moved elsewhere");
  moved.headers.push_back({"Location", "/data"});
  server_.answer("GET", "/moved", moved);

  Recording recording;
  auto response = fetch("/moved", recording);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  // The pieces went to the receiver, so the final response keeps an empty body.
  EXPECT_TRUE(response->body.empty());
  // Only one head reaches the receiver: the 302's head is not passed on, only the head of the
  // final 200.
  EXPECT_EQ(recording.head_statuses, std::vector<std::uint16_t>{200});
  EXPECT_EQ(recording.head_final_url, server_.url("/data"));
  EXPECT_EQ(recording.body(), "first second third");
}

TEST_F(HttpStreamTest, DeliversTheHeadOfAnAnswerWithoutBody) {
  server_.answer("GET", "/empty", Answer::text(204, ""));
  Recording recording;
  auto response = fetch("/empty", recording);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(recording.head_statuses, std::vector<std::uint16_t>{204});
  // A 204 with an empty body still produces one head, but the chunk callback never runs.
  EXPECT_TRUE(recording.chunks.empty());
}

TEST_F(HttpStreamTest, AReceiverThatRefusesStopsTheExchange) {
  Answer streamed;
  streamed.chunks = {"one", "two", "three"};
  server_.answer("GET", "/data", streamed);

  Recording at_head;
  at_head.accept_head = false;
  auto refused = fetch("/data", at_head);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Cancelled);
  EXPECT_EQ(
      refused.error().message,
      "request to http://127.0.0.1:" + std::to_string(server_.port()) + " stopped by the receiver");
  EXPECT_TRUE(at_head.chunks.empty());

  Recording at_chunk;
  at_chunk.accept_chunks = 1;
  auto stopped = fetch("/data", at_chunk);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, HttpError::Kind::Cancelled);
  // Exactly one chunk is stored, so the client makes no further chunk calls after the refusal.
  EXPECT_EQ(at_chunk.chunks.size(), 1u);
}

}  // namespace
}  // namespace quelt::http
