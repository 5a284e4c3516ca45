// Graph edits the clean-up passes of every reader share.
#pragma once

#include <initializer_list>
#include <string>
#include <unordered_set>

#include "core/graph.h"
#include "importing/subgraph_names.h"

namespace zk {

// Deletes every key of the record that is not listed.
void keep_only_keys(const Record& record, std::initializer_list<const char*> keys);
void remove_in_edges(const Graph& nodes, const std::string& name);
// True when every item of `names` is a text naming a node of `nodes`.
bool all_nodes(const Graph& nodes, const py::handle& names);
// The line naming those requested `side` names that are no node of `nodes`,
// those of `past` said apart.
void say_missing_nodes(const char* side, const Graph& nodes, const py::handle& names,
                       const importing::InputsPastOutputs& past = {});

// Operand keys (input, x, y, filter, bias, A, B, entries of values) of `record` that
// name `from` name `to` instead; true when one did.
bool rename_operand(const Record& record, const std::string& from, const std::string& to);
// Every consumer of `from` reads `to` instead: its operand keys and an edge from `to`.
void move_consumers(const Graph& nodes, const std::string& from, const std::string& to);
// One consumer of `from` reads `to` instead.
void move_consumer(const Graph& nodes, const std::string& consumer, const std::string& from, const std::string& to);
// The quantization keys (scale, zero point, axis) `from` has, set on `to`.
void copy_quantization(const Record& from, const Record& to);

// A node that becomes a model input: op "external", only its type, shape,
// quantization and layout kept, its producers cut off.
void make_external(const Graph& nodes, const std::string& name);
// Every node holding np_tensor that is not yet a constant becomes one: op
// "constant", only its value, type, shape, quantization and layout kept, no producers.
void known_values_to_constants(const Graph& nodes);
// Every node `starts` reach along the edges, the starts included.
std::unordered_set<std::string> reached_from(const Graph& nodes, Names starts);
// Removes every node from which no name of `output_names` can be reached.
void prune_to_outputs(const Graph& nodes, const py::handle& output_names);

}  // namespace zk
