#include "resilience/doh_answer.h"

#include <gtest/gtest.h>

namespace quelt::resilience {
namespace {

TEST(DohQueryUrl, EncodesTheNameOnly) {
  EXPECT_EQ(doh_query_url("https://dns.example", "cfg.example.com"),
            "https://dns.example/dns-query?name=cfg.example.com&type=TXT");
  EXPECT_EQ(doh_query_url("http://127.0.0.1:1", "a b&type=A#"),
            "http://127.0.0.1:1/dns-query?name=a%20b%26type%3DA%23&type=TXT");
}

TEST(DohAnswer, ConfigUrlsOfTxtEntries) {
  auto urls = config_urls_from_doh_answer(R"({"Status":0,"Answer":[
      {"type":1,"data":"https://a.example/ignored"},
      {"type":16,"data":"\"https://cfg.example/c.json\""},
      {"type":16,"data":"  not a url "},
      {"type":16,"data":"htt"},
      {"type":16.0,"data":"https://float.example"},
      {"type":16,"data":5},
      "entry",
      {"type":16,"data":"\" http://b.example/x \""}]})");
  ASSERT_TRUE(urls.has_value());
  EXPECT_EQ(*urls,
            (std::vector<std::string>{"https://cfg.example/c.json", "http://b.example/x"}));
}

TEST(DohAnswer, Failures) {
  struct Row {
    std::string body;
    DohAnswerError::Kind kind;
  };
  const Row rows[] = {
      {"<html>", DohAnswerError::Kind::NotJson},
      {R"({"Status":3})", DohAnswerError::Kind::NoAnswer},
      {R"({"Answer":{}})", DohAnswerError::Kind::NoAnswer},
      {R"([{"Answer":[]}])", DohAnswerError::Kind::NoAnswer},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    auto urls = config_urls_from_doh_answer(row.body);
    ASSERT_FALSE(urls.has_value());
    EXPECT_EQ(urls.error().kind, row.kind);
  }
}

}  // namespace
}  // namespace quelt::resilience
