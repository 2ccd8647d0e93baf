#include "platform/yaml_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::yaml {
namespace {

json::Value sample() {
  return json::
      parse(R"({"name":"a","port":443,"neg":-2,"ratio":1.5,"tls":true,"none":null,)"
            R"("alpn":["h2","http/1.1"],"opts":{"path":"/ray","headers":{"Host":"h"}},"empty":{}})")
          .value();
}

TEST(YamlTree, FromJsonReadsBackEqual) {
  const json::Value value = sample();
  const Tree tree = Tree::from_json(value);
  EXPECT_EQ(tree.root().to_json(), value);
  const json::OrderedValue ordered = json::OrderedValue::parse(R"({"b":1,"a":[{"c":"x"}]})");
  EXPECT_EQ(Tree::from_json(ordered).root().to_ordered_json(), ordered);
}

TEST(YamlTree, ViewsReadScalarsMembersAndElements) {
  const Tree tree = Tree::from_json(sample());
  const Node root = tree.root();
  EXPECT_TRUE(root.is_mapping());
  EXPECT_EQ(root.member("name").text(), "a");
  EXPECT_EQ(root.member("port").unsigned_value(), 443u);
  EXPECT_EQ(root.member("neg").signed_value(), -2);
  EXPECT_EQ(root.member("ratio").float_value(), 1.5);
  EXPECT_TRUE(root.member("tls").boolean());
  EXPECT_TRUE(root.member("none").is(Node::Kind::Null));
  EXPECT_FALSE(root.member("missing").present());
  EXPECT_FALSE(root.member("port").member("x").present());
  EXPECT_EQ(root.member("opts").member("headers").member("Host").text(), "h");
  EXPECT_EQ(root.member("empty").size(), 0u);

  std::vector<std::string> alpn;
  for (const Node item : root.member("alpn")) alpn.emplace_back(item.text());
  EXPECT_EQ(alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  std::vector<std::string> keys;
  for (const Node member : root) keys.emplace_back(member.key());
  EXPECT_EQ(keys.size(), 9u);
  EXPECT_EQ(root.size(), 9u);
  // A kind asked of another kind reads as nothing.
  EXPECT_EQ(root.member("name").unsigned_value(), 0u);
  EXPECT_EQ(root.member("port").text(), "");
  EXPECT_EQ(Node().to_json(), json::Value(nullptr));
}

}  // namespace
}  // namespace quelt::yaml
