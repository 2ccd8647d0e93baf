/*
 * Tests for ClashEntry, the keyed view over one proxy mapping in a yaml::Tree: lookup of every
 * known ClashKey, the result on a node that is not a mapping, and either() choosing between a key
 * and its fallback.
 */
#include "subscription/clash_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json.h"
#include "platform/yaml_tree.h"

namespace quelt::subscription {
namespace {

// Assumes ClashKey values run from 0 up to kClashKeyCount - 1 with no gaps, so every index below
// the count is a valid key.
ClashKey key_at(std::size_t index) { return static_cast<ClashKey>(index); }

TEST(ClashEntry, FindsEveryKnownKeyAndNothingElse) {
  // Each known key holds its own position, among keys the reader ignores.
  json::OrderedValue mapping = json::OrderedValue::object();
  mapping["unknown"] = "x";
  for (std::size_t i = 0; i < kClashKeyCount; ++i) {
    mapping[std::string(clash_key_text(key_at(i)))] = i;
    // A look-alike key with an extra x sits beside each real key, so a prefix match would return
    // "x" instead of the index.
    mapping[std::string(clash_key_text(key_at(i))) + "x"] = "x";
  }
  const yaml::Tree tree = yaml::Tree::from_json(mapping);
  const ClashEntry entry(tree.root());
  for (std::size_t i = 0; i < kClashKeyCount; ++i) {
    SCOPED_TRACE(clash_key_text(key_at(i)));
    EXPECT_EQ(entry[key_at(i)].unsigned_value(), i);
    EXPECT_EQ(entry[key_at(i)].key(), clash_key_text(key_at(i)));
  }
  EXPECT_EQ(clash_key_text(ClashKey::SkipCertVerify), "skip-cert-verify");
  EXPECT_EQ(clash_key_text(ClashKey::AlterId), "alterId");
  EXPECT_EQ(clash_key_text(ClashKey::IpVersion), "ip-version");
}

TEST(ClashEntry, AValueThatIsNotAMappingHasNoMembers) {
  const yaml::Tree tree = yaml::Tree::from_json(json::Value::array({"name", "server"}));
  const ClashEntry entry(tree.root());
  EXPECT_FALSE(entry[ClashKey::Name].present());
}

TEST(ClashEntry, APresentKeyDecidesOverItsFallback) {
  const yaml::Tree tree =
      yaml::Tree::from_json(json::parse(R"({"sni":null,"servername":"s","path":"/p"})").value());
  const ClashEntry entry(tree.root());
  // sni is present but null, so it decides over servername; the null is returned rather than "s".
  EXPECT_TRUE(entry.either(ClashKey::Sni, ClashKey::Servername).is(yaml::Node::Kind::Null));
  // ws-path is absent, so either() falls through to path.
  EXPECT_EQ(entry.either(ClashKey::WsPath, ClashKey::Path).text(), "/p");
}

}  // namespace
}  // namespace quelt::subscription
