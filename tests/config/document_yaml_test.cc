/*
 * Checks write_document, which turns an OrderedValue document into YAML text, against an oracle:
 * yaml::write on the same tree after as_value has sorted every mapping. Each check compares the
 * whole expected<text, YamlError>, so failures must match as well as text, whether from bytes that
 * are not valid UTF-8 or from nesting past yaml::kMaxDepth. Other tests use write_list_item to
 * write the head of the "proxies" list into a WrittenItems record ahead of time and then pass that
 * record to write_document. Still others pass node names for the values made by
 * node_names_stand_in, and one calls sort_keys on its own.
 */
#include "config/document_yaml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/node_name_list.h"

namespace quelt::config {
namespace {

// Parses JSON text and keeps keys in the order written, so tests can feed in mappings whose keys
// are out of byte order.
json::OrderedValue ordered(std::string_view text) { return json::OrderedValue::parse(text); }

// The same tree as a Value, whose mappings are sorted by key.
json::Value as_value(const json::OrderedValue& value) {
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const json::OrderedValue& item : value) out.push_back(as_value(item));
    return out;
  }
  if (value.is_object()) {
    json::Value out = json::Value::object();
    // Each key goes into a Value object, which is what reorders it: {"z":1,"a":2} comes out as
    // {"a":2,"z":1}.
    for (const auto& [key, item] : value.items()) out[key] = as_value(item);
    return out;
  }
  // Strings are taken over directly rather than through dump and parse, so their bytes reach the
  // writer as they are, including bytes that are not valid UTF-8.
  if (value.is_string()) return value.get<std::string>();
  // The remaining scalars are numbers, booleans and null, and they are carried over through their
  // JSON text.
  return json::Value::parse(value.dump());
}

// The oracle: the sorted document through the platform writer in one piece.
std::expected<std::string, yaml::YamlError> written_whole(const json::OrderedValue& doc) {
  return yaml::write(as_value(doc));
}

// Wraps the string "leaf" in depth single-item lists, so nested(2) is [["leaf"]]; tests use it to
// reach yaml::kMaxDepth or to stay just under it.
json::OrderedValue nested(std::size_t depth) {
  json::OrderedValue value = "leaf";
  // Moving the previous value in means no step copies the tree built so far.
  for (std::size_t i = 0; i < depth; ++i) value = json::OrderedValue::array({std::move(value)});
  return value;
}

// Covers keys out of order at several levels, empty lists and mappings, lists inside lists,
// strings that would read as other types if left unquoted, an empty top mapping, a top-level list
// and a bare scalar.
TEST(DocumentYaml, WritesTheSameTextAsTheWholeSortedDocument) {
  const std::vector<std::string> documents = {
      R"({"z":1,"a":{"y":[3,1],"b":{"d":null,"c":true}}})",
      R"({"proxies":[{"name":"n1","type":"ss","port":443},{"type":"vmess","name":"n2",
          "ws-opts":{"path":"/","headers":{"Host":"h"}}}],"mode":"rule"})",
      R"({"rules":["MATCH,PROXY","DOMAIN,a.example,DIRECT"],"b":[[1,2],[],{}],"c":[]})",
      R"({"groups":[{"name":"G","proxies":["a","b"]},[["x"]],"plain",{}]})",
      R"({"k":"0x1F","quoted":["true","","- x","a: b"],"e":{}})",
      R"({})",
      R"([{"b":1,"a":2},"x"])",
      R"("scalar")",
  };
  for (const std::string& text : documents) {
    SCOPED_TRACE(text);
    const json::OrderedValue doc = ordered(text);
    // write_document takes its document by value, so it gets a copy and doc stays whole for the
    // oracle.
    EXPECT_EQ(write_document(json::OrderedValue(doc)), written_whole(doc));
  }
}

// Two long keys, 1100 and 129 characters, each hold a list, next to a short key; the output must
// match the one-piece writer exactly, including the form it uses for such keys.
TEST(DocumentYaml, LongKeysKeepTheirExplicitForm) {
  json::OrderedValue doc = json::OrderedValue::object();
  doc[std::string(1100, 'k')] = json::OrderedValue::array({1, 2});
  // The inner mapping is written with b before a, so key sorting must also reach into a list under
  // a long key.
  doc[std::string(129, 'j')] = json::OrderedValue::array({json::OrderedValue{{"b", 1}, {"a", 2}}});
  doc["short"] = json::OrderedValue::array({3});
  EXPECT_EQ(write_document(json::OrderedValue(doc)), written_whole(doc));
}

// Each case must give the same result as the one-piece writer, whether that is text or an error;
// the last case sits three levels under the cap and so checks the boundary from below.
TEST(DocumentYaml, FailsAsTheWholeDocumentWould) {
  struct Case {
    std::string name;
    json::OrderedValue doc;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"invalid UTF-8 in a list item", {{"a", 1}, {"proxies", {"fine", std::string("\xff\xfe")}}}});
  cases.push_back({"invalid UTF-8 in a key", {{std::string("k\xc3"), 1}}});
  cases.push_back({"too deep inside a list", {{"list", {nested(yaml::kMaxDepth)}}}});
  cases.push_back({"deep but within the cap", {{"list", {nested(yaml::kMaxDepth - 3)}}}});
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(write_document(json::OrderedValue(item.doc)), written_whole(item.doc));
  }
}

// The document written with the head of its "proxies" list written ahead
// and left as stand-ins.
std::expected<std::string, yaml::YamlError> written_ahead(json::OrderedValue doc,
                                                          std::size_t ahead) {
  // The record names the list its items come from and starts with no items, no text and no error.
  WrittenItems written{.key = "proxies", .count = 0, .text = {}, .error = {}};
  // Callers must pass a document whose "proxies" is a list with at least ahead items.
  auto& items = doc["proxies"].get_ref<json::OrderedValue::array_t&>();
  for (std::size_t i = 0; i < ahead; ++i) {
    // Each item is moved out and written into written in list order, and its slot then gets a
    // different object. A matching result can therefore only come from write_document using the
    // text already stored in written for those slots.
    write_list_item(std::move(items[i]), written);
    items[i] = {{"name", "stand-in"}};
  }
  return write_document(std::move(doc), &written);
}

// ahead runs from 0, nothing written ahead, to 5, the whole list. The list holds mappings, a
// mapping with unsorted nested keys, an empty list and a bare string.
TEST(DocumentYaml, ItemsWrittenAheadTakeTheirPlace) {
  const json::OrderedValue doc = ordered(R"({"z":[1],"proxies":[{"type":"ss","name":"a"},
      {"name":"b","opts":{"y":1,"x":[2]}},[],"c",{"name":"exit"}],"a":{"k":"v"}})");
  for (std::size_t ahead = 0; ahead <= 5; ++ahead) {
    SCOPED_TRACE(ahead);
    EXPECT_EQ(written_ahead(doc, ahead), written_whole(doc));
  }
}

// The oracle is a copy with the names put in by put_in_node_names, while write_document gets the
// names directly and must produce the same text. The 2 given to PROXY leaves out names[2], "n3",
// which already leads that group. The name "true" checks that an inserted name stays a string.
TEST(DocumentYaml, NodeNameStandInsAreWrittenAsTheNames) {
  const std::vector<std::string> names = {"n1", "true", "n3"};
  json::OrderedValue doc = ordered(R"({"z":1,"proxy-groups":[],"other":{"k":[]}})");
  doc["proxy-groups"].push_back(select_group_ending_in_nodes("PROXY", {"n3"}, 2));
  doc["proxy-groups"].push_back(select_group_ending_in_nodes("GLOBAL", {"PROXY", "DIRECT"}));
  doc["other"]["k"].push_back(node_names_stand_in());
  json::OrderedValue whole = doc;
  put_in_node_names(whole, names);
  EXPECT_EQ(write_document(std::move(doc), nullptr, names), written_whole(whole));
}

// Each document fails in two places: an invalid byte in the first proxy's name, and a list too
// deep under a second key. With "proxies" sorted before "z", the UTF-8 error from the item written
// ahead is reported. With "a" sorted before "proxies", the depth error under "a" is reported, even
// though the proxies item was written first. Errors therefore follow sorted document order, not
// the order of writing.
TEST(DocumentYaml, AFailureWrittenAheadIsReportedInDocumentOrder) {
  const std::string bad("\xff");
  const json::OrderedValue later = {{"proxies", {{{"name", bad}}, {{"name", "b"}}}},
                                    {"z", nested(yaml::kMaxDepth)}};
  EXPECT_EQ(written_ahead(later, 2), written_whole(later));
  EXPECT_EQ(written_ahead(later, 2).error().kind, yaml::YamlError::Kind::InvalidUtf8);
  const json::OrderedValue earlier = {{"proxies", {{{"name", bad}}}},
                                      {"a", nested(yaml::kMaxDepth)}};
  EXPECT_EQ(written_ahead(earlier, 1), written_whole(earlier));
  EXPECT_EQ(written_ahead(earlier, 1).error().kind, yaml::YamlError::Kind::TooDeep);
}

// Keys sort by byte value: "Z" comes before "z", and "é" comes last because its UTF-8 bytes are
// above ASCII. Mappings inside lists are sorted too, and each value stays under its own key.
TEST(DocumentYaml, SortKeysOrdersEveryMappingAndKeepsValues) {
  json::OrderedValue doc =
      ordered(R"({"b":{"z":1,"é":2,"Z":3},"a":[{"y":1,"x":[{"n":1,"m":2}]}]})");
  sort_keys(doc);
  EXPECT_EQ(json::dump(doc), R"({"a":[{"x":[{"m":2,"n":1}],"y":1}],"b":{"Z":3,"z":1,"é":2}})");
}

}  // namespace
}  // namespace quelt::config
