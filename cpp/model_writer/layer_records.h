// How the writer's checks read the graph before any table is written: each
// layer's record, the nodes its keys name with their output shapes, and the
// integers of the record. A value of another kind than the emitters read reads
// as nothing: the emitters refuse it on their own.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "core/python.h"
#include "core/record.h"

namespace zk {

// A node's name as text, for messages.
inline std::string name_text(const py::handle& name) { return py::str(name).cast<std::string>(); }
// A list or tuple of ints (sizes, axes, pads), open sizes (-1) kept; nothing for another value.
std::optional<Shape> int_list(const py::handle& value);
// The integer the emitters make of the value (int()), or nothing.
std::optional<int64_t> whole_number(const py::handle& value);
// Whether the axis, negative ones counted from the end, lies inside the rank.
inline bool axis_inside(int64_t axis, size_t rank) {
  const auto signed_rank = static_cast<int64_t>(rank);
  return axis >= -signed_rank && axis < signed_rank;
}
// Whether every size of the shape is known (none open).
bool known_sizes(const Shape& shape);
// The record's value under `key`, borrowed; a null handle where it has none.
inline py::handle value_of(const Record& record, const char* key) {
  return PyDict_GetItemString(record.dict().ptr(), key);
}
// The record's output shape.
inline std::optional<Shape> stated_shape(const Record& record) {
  const py::handle shape = value_of(record, "output_shape");
  return shape ? int_list(shape) : std::nullopt;
}

// A node that a layer's record names, with its output shape.
struct Operand {
  py::object name;
  Record record;
  Shape shape;
};

// The graph's records, looked up in networkx's own node map.
class LayerRecords {
 public:
  explicit LayerRecords(const Graph& graph) : map_(graph.records()) {}

  std::optional<Record> find(const py::handle& name) const;
  // visit(name, record) for every record, in graph order.
  template <class Visit>
  void each(Visit&& visit) const {
    for (const auto& [name, value] : map_) {
      if (PyDict_Check(value.ptr())) visit(name, Record(py::reinterpret_borrow<py::dict>(value)));
    }
  }

 private:
  py::dict map_;
};

// One layer under check: its name and record, and the nodes its keys name.
struct Layer {
  py::handle name;
  const Record& node;
  const LayerRecords& records;

  std::string name_text() const { return zk::name_text(name); }
  std::string op() const { return py::str(node["op"]).cast<std::string>(); }
  // The node that `key` names, with its output shape.
  std::optional<Operand> operand(const char* key) const;
  // The same, only where every size of that shape is known.
  std::optional<Operand> known_operand(const char* key) const;
  // The output shape alone.
  std::optional<Shape> operand_shape(const char* key) const;
  // The shapes of every node the list under `key` names; nothing if any is unknown or the list is empty.
  std::optional<std::vector<Shape>> operand_shapes(const char* key) const;
  // The record and output shape of the node `name` names, where it is a node's name.
  std::optional<std::pair<Record, Shape>> named(const py::handle& name) const;
  std::optional<Shape> ints(const char* key) const {
    const py::handle value = value_of(node, key);
    return value ? int_list(value) : std::nullopt;
  }
  std::optional<int64_t> integer(const char* key) const {
    const py::handle value = value_of(node, key);
    return value ? whole_number(value) : std::nullopt;
  }
};

// Whether the exporter's own emitter writes `op`: no plug-in has a handler for
// it and no subclass overrides it.
bool written_by_us(const py::object& exporter, const std::string& op);

// The rule of each op that a check has one for. An op that a plug-in or a
// subclass writes has none: its records may mean something else.
template <class Rule>
class LayerRules {
 public:
  LayerRules(py::object exporter, const std::unordered_map<std::string, Rule>& table)
      : exporter_(std::move(exporter)), table_(table) {}

  // The record's rule, or nothing; whose emitter writes an op is asked on its first layer only.
  const Rule* find(const Record& node) {
    const py::handle op = value_of(node, "op");
    if (!op || !PyUnicode_Check(op.ptr())) return nullptr;
    const std::string name = op.cast<std::string>();
    const auto known = found_.find(name);
    if (known != found_.end()) return known->second;
    const auto row = table_.find(name);
    const Rule* rule = row != table_.end() && written_by_us(exporter_, name) ? &row->second : nullptr;
    found_.emplace(name, rule);
    return rule;
  }

 private:
  py::object exporter_;
  const std::unordered_map<std::string, Rule>& table_;
  std::unordered_map<std::string, const Rule*> found_;
};

// One walk over the records: also(name, record) for each, then check(layer,
// rule) where `rules` has a rule for it.
template <class Rule, class Check, class Also>
void check_layers(const LayerRecords& records, LayerRules<Rule>& rules, Check&& check, Also&& also) {
  records.each([&](const py::handle& name, const Record& node) {
    also(name, node);
    if (const Rule* rule = rules.find(node)) check(Layer{name, node, records}, *rule);
  });
}

template <class Rule, class Check>
void check_layers(const LayerRecords& records, LayerRules<Rule>& rules, Check&& check) {
  check_layers(records, rules, check, [](const py::handle&, const Record&) {});
}

}  // namespace zk
