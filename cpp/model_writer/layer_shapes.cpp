// The shape each layer states, against what its inputs and parameters give,
// before any table is written: a file whose layers do not fit together does
// not evaluate. A rule checks only what the layer's computation fixes (ranks,
// sizes that must agree); window sizes stay the readers' (they state the
// rounding of the engine the model came from).
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/errors.h"
#include "core/graph.h"
#include "importing/binary_shape.h"
#include "importing/shape_math.h"
#include "model_writer/bindings.h"
#include "model_writer/emitters/frame.h"

namespace zk {
namespace {

using importing::shape_text;
using Misfit = std::optional<std::string>;

std::optional<Shape> shape_value(const py::handle& value) {
  if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return std::nullopt;
  Shape shape;
  for (const auto& entry : value) {
    if (!PyLong_Check(entry.ptr()) || PyBool_Check(entry.ptr())) return std::nullopt;
    int overflow = 0;
    const long long size = PyLong_AsLongLongAndOverflow(entry.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    shape.push_back(size);
  }
  return shape;
}

std::optional<int64_t> int_value(const py::handle& value) {
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return std::nullopt;
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0) return std::nullopt;
  return number;
}

// The graph's records, read in one pass in graph order, and their output
// shapes, each parsed once.
class Nodes {
 public:
  struct Entry {
    std::string name;
    Record record;
    std::optional<std::optional<Shape>> shape;  // unset until parsed
  };

  explicit Nodes(const Graph& graph) {
    for (const auto& item : graph.object().attr("nodes")(py::arg("data") = true)) {
      const py::handle name = item[py::int_(0)], record = item[py::int_(1)];
      if (!PyUnicode_Check(name.ptr()) || !PyDict_Check(record.ptr())) continue;
      entries_.push_back({name.cast<std::string>(), Record(py::reinterpret_borrow<py::dict>(record)), std::nullopt});
    }
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].name, i);
  }

  std::vector<Entry>& entries() { return entries_; }

  const std::optional<Shape>& shape(Entry& entry) {
    if (!entry.shape) {
      entry.shape = entry.record.has("output_shape") ? shape_value(entry.record["output_shape"]) : std::nullopt;
    }
    return *entry.shape;
  }

  std::optional<Shape> of(const std::string& name) {
    const auto found = index_.find(name);
    if (found == index_.end()) return std::nullopt;
    return shape(entries_[found->second]);
  }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// One node under check: its record, stated shape and the shapes its operand keys name.
struct Layer {
  const Record& node;
  const Shape& out;
  Nodes& nodes;

  // The shape of the node that `key` names; nothing for another value.
  std::optional<Shape> operand(const char* key) const {
    const py::object name = node.get_or<py::object>(key, py::none());
    if (!PyUnicode_Check(name.ptr())) return std::nullopt;
    return nodes.of(name.cast<std::string>());
  }
  // The shapes of every node the list under `key` names; nothing if any is unknown.
  std::optional<std::vector<Shape>> operands(const char* key) const {
    if (!node.has(key)) return std::nullopt;
    const py::object names = node[key];
    if (!PyList_Check(names.ptr()) && !PyTuple_Check(names.ptr())) return std::nullopt;
    std::vector<Shape> found;
    for (const auto& name : names) {
      if (!PyUnicode_Check(name.ptr())) return std::nullopt;
      const auto shape = nodes.of(name.cast<std::string>());
      if (!shape) return std::nullopt;
      found.push_back(*shape);
    }
    if (found.empty()) return std::nullopt;
    return found;
  }
  std::optional<Shape> ints(const char* key) const {
    return node.has(key) ? shape_value(node[key]) : std::nullopt;
  }
};

// "<subject> give(s) [computed], not the [stated] it states".
Misfit gives(const Shape& computed, const Shape& stated, const std::string& subject, bool plural = false) {
  if (computed == stated) return std::nullopt;
  return subject + (plural ? " give " : " gives ") + shape_text(computed) + ", not the " + shape_text(stated) +
         " it states";
}

Misfit from_input(const Shape& input, const Shape& computed, const Shape& stated) {
  return gives(computed, stated, "its input " + shape_text(input));
}

// Element-wise over one operand: the operand's shape.
template <const char* key>
Misfit same_shape(const Layer& layer) {
  const auto x = layer.operand(key);
  if (!x) return std::nullopt;
  return from_input(*x, *x, layer.out);
}

Misfit broadcast_of(const std::vector<Shape>& operands, const Shape& stated) {
  Shape result = operands.front();
  std::string listed = shape_text(result);
  for (size_t i = 1; i < operands.size(); ++i) {
    listed += " and " + shape_text(operands[i]);
    const auto joined = broadcast_shape(result, operands[i]);
    if (!joined) return "inputs " + listed + " do not broadcast";
    result = *joined;
  }
  return gives(result, stated, "its inputs " + listed, true);
}

template <const char* first, const char* second>
Misfit broadcast(const Layer& layer) {
  const auto x = layer.operand(first), y = layer.operand(second);
  if (!x || !y) return std::nullopt;
  return broadcast_of({*x, *y}, layer.out);
}

Misfit broadcast_all(const Layer& layer) {
  const auto values = layer.operands("values");
  if (!values) return std::nullopt;
  return broadcast_of(*values, layer.out);
}

bool marked(const Record& node, const char* key) { return node.has(key) && is_set(node[key]); }

// numpy's matmul: a 1-D operand stands for a row (A) or column (B) that the
// result drops; the leading dimensions broadcast.
Misfit matmul(const Layer& layer) {
  auto a = layer.operand("A"), b = layer.operand("B");
  if (!a || !b || a->empty() || b->empty()) return std::nullopt;
  const Shape given_a = *a, given_b = *b;
  const bool row = a->size() == 1, column = b->size() == 1;
  if (row) a->insert(a->begin(), 1);
  if (column) b->push_back(1);
  if (marked(layer.node, "transposeA")) std::swap((*a)[a->size() - 1], (*a)[a->size() - 2]);
  if (marked(layer.node, "transposeB")) std::swap((*b)[b->size() - 1], (*b)[b->size() - 2]);
  const std::string inputs = "inputs " + shape_text(given_a) + " and " + shape_text(given_b);
  const int64_t inner_a = a->back(), inner_b = (*b)[b->size() - 2];
  if (inner_a != inner_b) {
    return inputs + " do not multiply: inner sizes " + std::to_string(inner_a) + " and " + std::to_string(inner_b) +
           " differ";
  }
  const auto batch = broadcast_shape(Shape(a->begin(), a->end() - 2), Shape(b->begin(), b->end() - 2));
  if (!batch) return inputs + " do not multiply: their leading dimensions do not broadcast";
  Shape result = *batch;
  if (!row) result.push_back((*a)[a->size() - 2]);
  if (!column) result.push_back(b->back());
  return gives(result, layer.out, "its " + inputs, true);
}

// A fully connected layer reads its input as rows of the weight's input size:
// dense weights are [inputs, units], linear ones [units, inputs].
template <bool units_first>
Misfit fully_connected(const Layer& layer) {
  const auto a = layer.operand("A"), b = layer.operand("B");
  if (!a || !b || b->size() != 2) return std::nullopt;
  const int64_t inputs = (*b)[units_first ? 1 : 0], units = (*b)[units_first ? 0 : 1];
  const auto elements = importing::known_volume(*a), stated = importing::known_volume(layer.out);
  if (!elements || !stated || inputs <= 0) return std::nullopt;
  const std::string operands = "input " + shape_text(*a) + " and weight " + shape_text(*b);
  if (*elements % inputs != 0) {
    return operands + " do not multiply: " + std::to_string(*elements) + " elements are no rows of " +
           std::to_string(inputs);
  }
  if (importing::checked_multiply(*elements / inputs, units) == *stated) return std::nullopt;
  return operands + " give " + std::to_string(*elements / inputs) + " rows of " + std::to_string(units) +
         ", not the " + shape_text(layer.out) + " it states";
}

// Layers over channels-last images: batch and channels pass through, or the
// channels come from the filter.
Misfit image_ranks(const Shape& input, const Shape& out) {
  if (input.size() != 4) return "its input " + shape_text(input) + " is not [batch, height, width, channels]";
  if (out.size() != 4) return "its stated " + shape_text(out) + " is not [batch, height, width, channels]";
  if (input[0] != out[0]) {
    return "its input " + shape_text(input) + " has a batch of " + std::to_string(input[0]) + ", not the " +
           std::to_string(out[0]) + " of the " + shape_text(out) + " it states";
  }
  return std::nullopt;
}

// Window pads, where a layer has them, give the height and width of the
// channels-last form ([0, top, left, 0]) or the pair alone.
Misfit window_pads(const Layer& layer) {
  const auto head = layer.ints("head"), tail = layer.ints("tail");
  if (!head || !tail) return std::nullopt;
  const auto spans = [](const Shape& pads) { return pads.size() == 2 || pads.size() == 4; };
  if (spans(*head) && spans(*tail)) return std::nullopt;
  return "its head " + shape_text(*head) + " and tail " + shape_text(*tail) + " do not pad a height and a width";
}

Misfit image_layer(const Layer& layer) {
  const auto x = layer.operand("input");
  if (!x) return std::nullopt;
  if (auto misfit = image_ranks(*x, layer.out)) return misfit;
  if (auto misfit = window_pads(layer)) return misfit;
  if ((*x)[3] == layer.out[3]) return std::nullopt;
  return "its input " + shape_text(*x) + " has " + std::to_string((*x)[3]) + " channels, not the " +
         std::to_string(layer.out[3]) + " of the " + shape_text(layer.out) + " it states";
}

Misfit channels(const Shape& filter, const char* role, int64_t stated, int64_t taken) {
  if (stated == taken) return std::nullopt;
  return std::string("its filter ") + shape_text(filter) + " takes " + std::to_string(taken) + " " + role +
         " channels, not " + std::to_string(stated);
}

// Filters are [kh, kw, in, out] with one group, [kh, kw, out, in / groups] with more.
Misfit conv(const Layer& layer) {
  const auto x = layer.operand("input"), filter = layer.operand("filter");
  const auto groups = layer.node.has("groups") ? int_value(layer.node["groups"]) : std::nullopt;
  if (!x || !filter) return std::nullopt;
  if (auto misfit = image_ranks(*x, layer.out)) return misfit;
  if (filter->size() != 4) return "its filter " + shape_text(*filter) + " is not four-dimensional";
  if (auto misfit = window_pads(layer)) return misfit;
  if (!groups || *groups < 1) return std::nullopt;
  const bool grouped = *groups != 1;
  const int64_t out_channels = (*filter)[grouped ? 2 : 3];
  const int64_t in_channels = importing::checked_multiply((*filter)[grouped ? 3 : 2], *groups);
  if (auto misfit = channels(*filter, "input", (*x)[3], in_channels)) return misfit;
  return channels(*filter, "output", layer.out[3], out_channels);
}

// Transposed filters are [kh, kw, in, out].
Misfit transpose_conv(const Layer& layer) {
  const auto x = layer.operand("input"), filter = layer.operand("filter");
  if (!x || !filter) return std::nullopt;
  if (auto misfit = image_ranks(*x, layer.out)) return misfit;
  if (filter->size() != 4) return "its filter " + shape_text(*filter) + " is not four-dimensional";
  if (auto misfit = window_pads(layer)) return misfit;
  if (auto misfit = channels(*filter, "input", (*x)[3], (*filter)[2])) return misfit;
  return channels(*filter, "output", layer.out[3], (*filter)[3]);
}

std::string axis_outside(int64_t axis, const Shape& shape) {
  return "axis " + std::to_string(axis) + " is outside the " + std::to_string(shape.size()) + " dimensions of " +
         shape_text(shape);
}

bool inside(int64_t axis, size_t rank) {
  const auto signed_rank = static_cast<int64_t>(rank);
  return axis >= -signed_rank && axis < signed_rank;
}

Misfit concat(const Layer& layer) {
  const auto values = layer.operands("values");
  const auto axis = layer.node.has("axis") ? int_value(layer.node["axis"]) : std::nullopt;
  if (!values || !axis) return std::nullopt;
  const Shape& first = values->front();
  if (!inside(*axis, first.size())) return axis_outside(*axis, first);
  std::string listed;
  for (const Shape& shape : *values) {
    listed += (listed.empty() ? "" : " and ") + shape_text(shape);
    if (shape.size() != first.size()) return "inputs " + listed + " differ in rank";
  }
  const int64_t at = importing::normalized_axis(*axis, first.size());
  Shape joined = first;
  joined[at] = 0;
  for (const Shape& shape : *values) {
    for (size_t i = 0; i < shape.size(); ++i) {
      if (static_cast<int64_t>(i) == at) continue;
      if (shape[i] != first[i]) {
        return "inputs " + listed + " differ outside axis " + std::to_string(*axis);
      }
    }
    joined[at] = importing::checked_add(joined[at], shape[at]);
  }
  return gives(joined, layer.out, "its inputs " + listed + " joined on axis " + std::to_string(*axis), true);
}

Misfit reshape(const Layer& layer) {
  const auto x = layer.operand("input");
  const auto in = x ? importing::known_volume(*x) : std::nullopt;
  if (!in || importing::known_volume(layer.out) == in) return std::nullopt;
  return "its input " + shape_text(*x) + " does not fill the " + shape_text(layer.out) + " it states";
}

// The reduced dimensions never stay: the stated shape is the rest in any form.
Misfit reduction(const Layer& layer) {
  const auto x = layer.operand("input"), axes = layer.ints("axes");
  if (!x || !axes || !importing::known_volume(*x)) return std::nullopt;
  Shape kept = *x;
  for (const int64_t axis : *axes) {
    if (!inside(axis, x->size())) return axis_outside(axis, *x);
    kept[importing::normalized_axis(axis, x->size())] = 1;
  }
  const auto in = importing::known_volume(kept), out = importing::known_volume(layer.out);
  if (in && out && *in == *out) return std::nullopt;
  return "its input " + shape_text(*x) + " reduced on axes " + shape_text(*axes) + " does not fill the " +
         shape_text(layer.out) + " it states";
}

// numpy's transpose: the axes, negative ones counted from the end, name each dimension once.
Misfit transpose(const Layer& layer) {
  const auto x = layer.operand("input"), axes = layer.ints("axes");
  if (!x || !axes) return std::nullopt;
  Shape order = *axes;
  for (int64_t& axis : order) axis = inside(axis, x->size()) ? importing::normalized_axis(axis, x->size()) : -1;
  Shape sorted = order;
  std::sort(sorted.begin(), sorted.end());
  if (sorted != importing::all_axes(x->size())) {
    return "its axes " + shape_text(*axes) + " are no order of the dimensions of its input " + shape_text(*x);
  }
  return from_input(*x, importing::permuted(*x, order), layer.out);
}

Misfit softmax(const Layer& layer) {
  const auto x = layer.operand("x"), axes = layer.ints("axes");
  if (!x) return std::nullopt;
  for (const int64_t axis : axes.value_or(Shape{})) {
    if (!inside(axis, x->size())) return axis_outside(axis, *x);
  }
  return from_input(*x, *x, layer.out);
}

// Sliced dimensions take the cut's size; every other one passes through.
Misfit slice(const Layer& layer) {
  const auto x = layer.operand("input"), axes = layer.ints("axes");
  if (!x || !axes) return std::nullopt;
  if (x->size() != layer.out.size()) {
    return "its input " + shape_text(*x) + " has another rank than the " + shape_text(layer.out) + " it states";
  }
  for (const int64_t axis : *axes) {
    if (!inside(axis, x->size())) return axis_outside(axis, *x);
  }
  for (size_t i = 0; i < x->size(); ++i) {
    const bool cut = std::any_of(axes->begin(), axes->end(), [&](int64_t axis) {
      return static_cast<size_t>(importing::normalized_axis(axis, x->size())) == i;
    });
    if (!cut && (*x)[i] != layer.out[i]) {
      return "its input " + shape_text(*x) + " is not cut on axis " + std::to_string(i) + ", yet it states " +
             shape_text(layer.out);
    }
  }
  return std::nullopt;
}

Misfit pad(const Layer& layer) {
  const auto x = layer.operand("input"), head = layer.ints("head"), tail = layer.ints("tail");
  if (!x || !head || !tail) return std::nullopt;
  if (head->size() != x->size() || tail->size() != x->size()) {
    return "its head " + shape_text(*head) + " and tail " + shape_text(*tail) + " do not pad the " +
           std::to_string(x->size()) + " dimensions of its input " + shape_text(*x);
  }
  Shape padded = *x;
  for (size_t i = 0; i < x->size(); ++i) {
    padded[i] = importing::checked_add((*x)[i], importing::checked_add((*head)[i], (*tail)[i]));
  }
  return from_input(*x, padded, layer.out);
}

constexpr char kX[] = "x";
constexpr char kY[] = "y";
constexpr char kInput[] = "input";
constexpr char kScales[] = "scales";

using Rule = Misfit (*)(const Layer&);

const std::unordered_map<std::string, Rule>& rules() {
  static const std::unordered_map<std::string, Rule> table = [] {
    std::unordered_map<std::string, Rule> by_op{
        {"add", broadcast<kX, kY>},
        {"sub", broadcast<kX, kY>},
        {"mul", broadcast<kX, kY>},
        {"div", broadcast<kX, kY>},
        {"pow", broadcast<kX, kY>},
        {"prelu", broadcast<kX, kScales>},
        {"add_n", broadcast_all},
        {"matmul", matmul},
        {"dense", fully_connected<false>},
        {"linear", fully_connected<true>},
        {"conv", conv},
        {"transpose_conv", transpose_conv},
        {"avg_pool", image_layer},
        {"max_pool", image_layer},
        {"resize", image_layer},
        {"batch_normalization", same_shape<kInput>},
        {"copy", same_shape<kInput>},
        {"concat", concat},
        {"reshape", reshape},
        {"transpose", transpose},
        {"softmax", softmax},
        {"slice", slice},
        {"pad", pad},
    };
    for (const char* op : {"abs", "cos", "dequant", "elu", "exp", "log", "neg", "quant", "relu", "relu6", "sigmoid",
                           "sin", "sqrt", "tanh", "sqr", "leaky_relu", "rsqrt", "swish"}) {
      by_op.emplace(op, same_shape<kX>);
    }
    for (const char* op : {"max_reduce", "mean_reduce", "min_reduce", "prod_reduce", "sum_reduce"}) {
      by_op.emplace(op, reduction);
    }
    return by_op;
  }();
  return table;
}

// A node whose op a plug-in writes is the plug-in's to check.
class PluginOps {
 public:
  explicit PluginOps(py::object plugins) : plugins_(std::move(plugins)) {}

  bool writes(const std::string& op) {
    const auto found = known_.find(op);
    if (found != known_.end()) return found->second;
    bool any = false;
    for (const auto& plugin : plugins_) {
      any = any || !find_plugin_handler(plugin, "export_", op).is_none();
    }
    return known_.emplace(op, any).first->second;
  }

 private:
  py::object plugins_;
  std::unordered_map<std::string, bool> known_;
};

void check_layer_shapes(const py::object& self) {
  Nodes nodes(Graph(self.attr("graph").attr("dz_nx_graph")));
  PluginOps plugin_ops(self.attr("user_ops"));
  for (auto& entry : nodes.entries()) {
    const Record& node = entry.record;
    const py::object op_value = node.get_or<py::object>("op", py::none());
    if (!PyUnicode_Check(op_value.ptr())) continue;
    const std::string op = op_value.cast<std::string>();
    const auto rule = rules().find(op);
    if (rule == rules().end() || plugin_ops.writes(op)) continue;
    const auto& out = nodes.shape(entry);
    if (!out) continue;
    // An overflow of the arithmetic is noted with the node, as other writer failures are.
    placed(
        [&] {
          if (const Misfit misfit = rule->second(Layer{node, *out, nodes})) {
            raise_value_error("Node " + entry.name + " (" + op + "): " + *misfit);
          }
        },
        [&] { return node_place(entry.name, op); });
  }
}

}  // namespace

void bind_layer_shapes(py::class_<ZorvaneExporter>& cls) {
  cls.def("check_layer_shapes", [](py::object self) { check_layer_shapes(self); });
}

}  // namespace zk
