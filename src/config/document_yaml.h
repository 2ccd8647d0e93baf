#pragma once
// The generator's finished document as YAML text: every mapping's keys in
// ascending byte order, written with the platform's YAML writer.
//
// A configuration for ten thousand nodes is a tree of tens of megabytes;
// these functions never hold a second copy of it, and the writer releases
// each part of the tree once its text is written.
//
// Pure functions; thread-safe.

#include <expected>
#include <string>

#include "platform/json.h"
#include "platform/yaml.h"

namespace quelt::config {

// Reorders every mapping of `value` (at any depth) by key, moving its
// values; each mapping is left at its exact size.
void sort_keys(json::OrderedValue& value);

// The text yaml::write gives for the document with its keys sorted (the
// same bytes, or the same error), consuming the document.
[[nodiscard]] std::expected<std::string, yaml::YamlError> write_document(json::OrderedValue&& doc);

}  // namespace quelt::config
