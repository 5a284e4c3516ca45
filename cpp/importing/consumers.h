// Putting one node in place of another for the other's consumers: every key
// that names the old node (x, y, input, filter, ...) and every entry of a list
// of names (values).
#pragma once

#include <string>

#include "core/graph.h"

namespace zk {

// Renames `from` to `to` in the consumer's keys; a list is replaced by a new
// one, since records may share a list object. True when a key named `from`.
bool rename_operand(const Record& consumer, const std::string& from, const std::string& to);
// Every consumer of `from` reads `to`: operand keys renamed, edges moved.
void move_consumers(const Graph& nodes, const std::string& from, const std::string& to);
// True when a key of the record (a name or a list of names) names `name`.
bool still_reads(const Record& consumer, const std::string& name);
// The node reads `producer` in place of `replaced` under `key`, edge included.
void rewire_operand(const Graph& nodes, const std::string& consumer, const char* key, const std::string& replaced,
                    const std::string& producer);
// Replaces the first entry equal to `from` in a list of names; true when one did.
bool replace_name(const py::list& names, const std::string& from, const std::string& to);

}  // namespace zk
