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
#include "importing/binary_shape.h"
#include "importing/shape_math.h"
#include "model_writer/bindings.h"
#include "model_writer/emitters/frame.h"
#include "model_writer/layer_records.h"

namespace zk {
namespace {

using importing::shape_text;
using Misfit = std::optional<std::string>;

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
Misfit same_shape(const Layer& layer, const Shape& out) {
  const auto x = layer.operand_shape(key);
  if (!x) return std::nullopt;
  return from_input(*x, *x, out);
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
Misfit broadcast(const Layer& layer, const Shape& out) {
  const auto x = layer.operand_shape(first), y = layer.operand_shape(second);
  if (!x || !y) return std::nullopt;
  return broadcast_of({*x, *y}, out);
}

Misfit broadcast_all(const Layer& layer, const Shape& out) {
  const auto values = layer.operand_shapes("values");
  if (!values) return std::nullopt;
  return broadcast_of(*values, out);
}

bool marked(const Record& node, const char* key) { return node.has(key) && is_set(node[key]); }

// numpy's matmul: a 1-D operand stands for a row (A) or column (B) that the
// result drops; the leading dimensions broadcast.
Misfit matmul(const Layer& layer, const Shape& out) {
  auto a = layer.operand_shape("A"), b = layer.operand_shape("B");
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
  return gives(result, out, "its " + inputs, true);
}

// A fully connected layer reads its input as rows of the weight's input size:
// dense weights are [inputs, units], linear ones [units, inputs]. Whether the
// input divides into such rows is the array check's (it names the weight).
template <bool units_first>
Misfit fully_connected(const Layer& layer, const Shape& out) {
  const auto a = layer.operand_shape("A"), b = layer.operand_shape("B");
  if (!a || !b || b->size() != 2) return std::nullopt;
  const int64_t inputs = (*b)[units_first ? 1 : 0], units = (*b)[units_first ? 0 : 1];
  const auto elements = importing::known_volume(*a), stated = importing::known_volume(out);
  if (!elements || !stated || inputs <= 0 || *elements % inputs != 0) return std::nullopt;
  const int64_t rows = *elements / inputs;
  if (importing::checked_multiply(rows, units) == *stated) return std::nullopt;
  return "input " + shape_text(*a) + " and weight " + shape_text(*b) + " give " + std::to_string(rows) +
         " rows of " + std::to_string(units) + ", not the " + shape_text(out) + " it states";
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

Misfit image_layer(const Layer& layer, const Shape& out) {
  const auto x = layer.operand_shape("input");
  if (!x) return std::nullopt;
  if (auto misfit = image_ranks(*x, out)) return misfit;
  if (auto misfit = window_pads(layer)) return misfit;
  if ((*x)[3] == out[3]) return std::nullopt;
  return "its input " + shape_text(*x) + " has " + std::to_string((*x)[3]) + " channels, not the " +
         std::to_string(out[3]) + " of the " + shape_text(out) + " it states";
}

// Filters are [kh, kw, in, out] (one group, and every transposed convolution)
// or [kh, kw, out, in / groups]: the filter gives the output channels. Its rank
// and the input channels it reads are the array check's (it names the filter).
template <bool transposed>
Misfit convolution(const Layer& layer, const Shape& out) {
  const auto x = layer.operand_shape("input"), filter = layer.operand_shape("filter");
  const auto groups = transposed ? std::optional<int64_t>(1) : layer.integer("groups");
  if (!x || !filter) return std::nullopt;
  if (auto misfit = image_ranks(*x, out)) return misfit;
  if (auto misfit = window_pads(layer)) return misfit;
  if (filter->size() != 4 || !groups || *groups < 1) return std::nullopt;
  const int64_t channels = (*filter)[*groups != 1 ? 2 : 3];
  if (channels == out[3]) return std::nullopt;
  return "its filter " + shape_text(*filter) + " takes " + std::to_string(channels) + " output channels, not " +
         std::to_string(out[3]);
}

std::string axis_outside(int64_t axis, const Shape& shape) {
  return "axis " + std::to_string(axis) + " is outside the " + std::to_string(shape.size()) + " dimensions of " +
         shape_text(shape);
}

Misfit concat(const Layer& layer, const Shape& out) {
  const auto values = layer.operand_shapes("values");
  const auto axis = layer.integer("axis");
  if (!values || !axis) return std::nullopt;
  const Shape& first = values->front();
  if (!axis_inside(*axis, first.size())) return axis_outside(*axis, first);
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
  return gives(joined, out, "its inputs " + listed + " joined on axis " + std::to_string(*axis), true);
}

Misfit reshape(const Layer& layer, const Shape& out) {
  const auto x = layer.operand_shape("input");
  const auto in = x ? importing::known_volume(*x) : std::nullopt;
  if (!in || importing::known_volume(out) == in) return std::nullopt;
  return "its input " + shape_text(*x) + " does not fill the " + shape_text(out) + " it states";
}

// The reduced dimensions never stay: the stated shape is the rest in any form.
Misfit reduction(const Layer& layer, const Shape& out) {
  const auto x = layer.operand_shape("input"), axes = layer.ints("axes");
  if (!x || !axes || !importing::known_volume(*x)) return std::nullopt;
  Shape kept = *x;
  for (const int64_t axis : *axes) {
    if (!axis_inside(axis, x->size())) return axis_outside(axis, *x);
    kept[importing::normalized_axis(axis, x->size())] = 1;
  }
  const auto in = importing::known_volume(kept), stated = importing::known_volume(out);
  if (in && stated && *in == *stated) return std::nullopt;
  return "its input " + shape_text(*x) + " reduced on axes " + shape_text(*axes) + " does not fill the " +
         shape_text(out) + " it states";
}

// numpy's transpose: the axes, negative ones counted from the end, name each dimension once.
Misfit transpose(const Layer& layer, const Shape& out) {
  const auto x = layer.operand_shape("input"), axes = layer.ints("axes");
  if (!x || !axes) return std::nullopt;
  Shape order = *axes;
  for (int64_t& axis : order) axis = axis_inside(axis, x->size()) ? importing::normalized_axis(axis, x->size()) : -1;
  Shape sorted = order;
  std::sort(sorted.begin(), sorted.end());
  if (sorted != importing::all_axes(x->size())) {
    return "its axes " + shape_text(*axes) + " are no order of the dimensions of its input " + shape_text(*x);
  }
  return from_input(*x, importing::permuted(*x, order), out);
}

Misfit softmax(const Layer& layer, const Shape& out) {
  const auto x = layer.operand_shape("x"), axes = layer.ints("axes");
  if (!x) return std::nullopt;
  for (const int64_t axis : axes.value_or(Shape{})) {
    if (!axis_inside(axis, x->size())) return axis_outside(axis, *x);
  }
  return from_input(*x, *x, out);
}

// Sliced dimensions take the cut's size; every other one passes through.
Misfit slice(const Layer& layer, const Shape& out) {
  const auto x = layer.operand_shape("input"), axes = layer.ints("axes");
  if (!x || !axes) return std::nullopt;
  if (x->size() != out.size()) {
    return "its input " + shape_text(*x) + " has another rank than the " + shape_text(out) + " it states";
  }
  for (const int64_t axis : *axes) {
    if (!axis_inside(axis, x->size())) return axis_outside(axis, *x);
  }
  for (size_t i = 0; i < x->size(); ++i) {
    const bool cut = std::any_of(axes->begin(), axes->end(), [&](int64_t axis) {
      return static_cast<size_t>(importing::normalized_axis(axis, x->size())) == i;
    });
    if (!cut && (*x)[i] != out[i]) {
      return "its input " + shape_text(*x) + " is not cut on axis " + std::to_string(i) + ", yet it states " +
             shape_text(out);
    }
  }
  return std::nullopt;
}

Misfit pad(const Layer& layer, const Shape& out) {
  const auto x = layer.operand_shape("input"), head = layer.ints("head"), tail = layer.ints("tail");
  if (!x || !head || !tail) return std::nullopt;
  if (head->size() != x->size() || tail->size() != x->size()) {
    return "its head " + shape_text(*head) + " and tail " + shape_text(*tail) + " do not pad the " +
           std::to_string(x->size()) + " dimensions of its input " + shape_text(*x);
  }
  Shape padded = *x;
  for (size_t i = 0; i < x->size(); ++i) {
    padded[i] = importing::checked_add((*x)[i], importing::checked_add((*head)[i], (*tail)[i]));
  }
  return from_input(*x, padded, out);
}

constexpr char kX[] = "x";
constexpr char kY[] = "y";
constexpr char kInput[] = "input";
constexpr char kScales[] = "scales";

using Rule = Misfit (*)(const Layer&, const Shape&);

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
        {"conv", convolution<false>},
        {"transpose_conv", convolution<true>},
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

void check_layer_shapes(const py::object& exporter) {
  const LayerRecords records(Graph(exporter.attr("graph").attr("dz_nx_graph")));
  LayerRules<Rule> own_rules(exporter, rules());
  check_layers(records, own_rules, [](const Layer& layer, Rule rule) {
    const auto out = stated_shape(layer.node);
    if (!out) return;
    // An overflow of the arithmetic is noted with the node, as other writer failures are.
    const Misfit misfit = placed([&] { return rule(layer, *out); },
                                 [&] { return node_place(layer.name_text(), layer.op()); });
    if (misfit) raise_value_error("Node " + layer.name_text() + " (" + layer.op() + "): " + *misfit);
  });
}

}  // namespace

void bind_layer_shapes(py::class_<ZorvaneExporter>& cls) {
  cls.def("check_layer_shapes", [](py::object exporter) { check_layer_shapes(exporter); });
}

}  // namespace zk
