// The channels-last pass: the handlers keep NNEF's channels-first order; this
// pass rewrites the finished graph in place. Transposes to channels-last are
// folded away: the 4-D nodes they feed keep NNEF's order, which is then
// channels-last already, until a layer that needs channels-last data reads it.
// Constants take their shapes after the walk (lower_ranks.cpp).
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/array.h"
#include "core/errors.h"
#include "core/place_notes.h"
#include "importing/shape_math.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

constexpr const char* kSizeOps[] = {"avg_pool", "local_response_normalization", "max_pool", "max_pool_with_index"};
constexpr const char* kStrideOps[] = {"avg_pool", "conv", "deconv", "max_pool", "max_pool_with_index",
                                      "planewise_conv", "separable_conv"};
// Operand keys that name filters, which their convolution turns itself.
constexpr const char* kFilterKeys[] = {"filter", "plane_filter", "point_filter"};
// Axis positions of channels-first dimensions in channels-last order.
constexpr int64_t kLastAxis[] = {0, 3, 1, 2};
// Operations that compute the same on either element order as long as all
// their data operands share it: on NNEF-ordered data they stay so.
constexpr const char* kOrderFreeOps[] = {"abs", "elu", "exp", "log", "neg", "relu", "rsqrt", "sigmoid", "softsign",
                                         "sqr", "sqrt", "tanh", "relu6", "leaky_relu", "max", "min", "add", "sub",
                                         "mul", "div", "pow", "add_n", "concat", "slice", "softmax"};

// An NNEF pad's amounts follow its input's order too; a sample's pad node
// (no `padding`) writes them channels-last.
bool order_free(const std::string& op, const Record& node) {
  return listed(kOrderFreeOps, op) || (op == "pad" && node.has("padding"));
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

int64_t position(const std::string& layout, char letter) {
  const size_t found = layout.find(letter);
  return found == std::string::npos ? -1 : static_cast<int64_t>(found);
}

py::list to_channels_last(const py::handle& list) { return convert_format_list(list, "nchw", "nhwc"); }

bool has_rank(const Record& node, const char* key, size_t rank) {
  return node.has(key) && py::len(node[key]) == rank;
}

// Axes of a channels-first 4-D tensor renumbered channels-last, ascending.
py::list renumber_axes(const py::handle& axes) {
  Shape renumbered;
  for (const auto& axis : axes) {
    const int64_t a = as_int(axis);
    renumbered.push_back(a >= 0 && a < 4 ? kLastAxis[a] : a);
  }
  std::sort(renumbered.begin(), renumbered.end());
  return new_list(renumbered);
}

// A slice's axes renumbered channels-last, begin, end and stride kept beside their axis.
void convert_slice(const Record& node) {
  const char* keys[] = {"begin", "end", "strides"};
  const py::list axes = copy_list(node["axes"]);
  std::vector<size_t> order(py::len(axes));
  std::vector<int64_t> renumbered;
  for (size_t i = 0; i < order.size(); ++i) {
    const int64_t a = as_int(axes[i]);
    renumbered.push_back(a >= 0 && a < 4 ? kLastAxis[a] : a);
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return renumbered[a] < renumbered[b]; });
  py::list new_axes;
  for (size_t i : order) new_axes.append(renumbered[i]);
  node.set("axes", new_axes);
  for (const char* key : keys) {
    if (!node.has(key)) continue;
    const py::list values = copy_list(node[key]);
    py::list moved;
    for (size_t i : order) moved.append(values[i]);
    node.set(key, moved);
  }
}

// The axes of a 4-D transpose on channels-last data: `from_last` when its
// input is channels-last, else its input holds NNEF's own order; the result
// is channels-last.
Shape channels_last_axes(const Shape& axes, bool from_last) {
  Shape mapped;
  for (int64_t i : kToLast) mapped.push_back(from_last ? kToFirst[axes[i]] : axes[i]);
  return mapped;
}

void replace_slashes(const Record& node) {
  for (const auto& item : node.dict()) {
    const std::string key = py::str(item.first).cast<std::string>();
    if (key == "op" || !is_text(item.second)) continue;
    node.set(key.c_str(), item.second.attr("replace")("/", "_"));
  }
}

class ConvertPass {
 public:
  explicit ConvertPass(py::object self) : self_(std::move(self)), graph_(self_.attr("nxgraph")) {
    for (const auto& output : self_.attr("graph").attr("outputs")) outputs_.insert(py::str(output).cast<std::string>());
  }

  void run() {
    const Names order = graph_.topological_order();
    for (const auto& name : order) {
      const Record node = graph_.node(name);
      const std::string op = node.op();
      placed([&] { convert_node(name, node, op); },
             [&] { return Place{"at node " + name + " (" + op + ")", {name}}; });
    }
    resolve_aliases();
    shape_constants(self_, order, outputs_, channels_last_);
    charge_shared_data();
  }

 private:
  void convert_node(const std::string& name, const Record& node, const std::string& op) {
    replace_slashes(node);
    if (op == "transpose" && has_rank(node, "output_shape", 4)) {
      convert_transpose(name, node, is_output(name));
    } else if (op == "external") {
      convert_external(name, node);
    } else if (op == "constant") {
      // Constants take their shapes once the layouts of all their readers are known.
    } else if (op == "conv") {
      for (const auto& operand : raw_operands(name, node)) read_transposed(name, operand, kToLast);
      convert_conv(self_, node, filters_);
    } else if (op == "reshape") {
      convert_reshape(name, node);
    } else if (op == "matmul") {
      convert_matmul(name, node);
    } else if ((op == "max_pool" || op == "avg_pool") && has_rank(node, "output_shape", 4) &&
               has_rank(node, "size", 4) && has_rank(node, "stride", 4)) {
      convert_pool(name, node, op);
    } else if (py::len(node["output_shape"]) == 4) {
      convert_generic(name, node, op);
    }
  }

  // A 4-D transpose keeps NNEF's meaning on the data it reads: its axes are
  // mapped through the layouts. One to channels-last on channels-last data is
  // folded: what reads it reads its input, NNEF-ordered.
  void convert_transpose(const std::string& name, const Record& node, bool is_output) {
    const std::string producer = node.text("input");
    const bool from_last = !raw_operand(name, producer) && !raw_constant(producer);
    Shape axes = ints_of(node["axes"]);
    for (auto& axis : axes) axis = axis < 0 ? axis + 4 : axis;
    if (from_last && axes == kToLast) return fold_transpose(name, node, is_output);
    const Shape mapped = channels_last_axes(axes, from_last);
    node.set("output_shape", to_channels_last(node["output_shape"]));
    if (mapped == Shape{0, 1, 2, 3} && !is_output) return alias(name, producer);
    node.set("axes", new_list(mapped));
  }

  void fold_transpose(const std::string& name, const Record& node, bool is_output) {
    if (!is_output) {
      channels_last_.insert(name);
      return alias(name, node.text("input"));
    }
    const std::string producer = source_of(node.text("input"));
    if (graph_.node(producer).op() == "external") return read_model_input(name, node, producer);
    // The node that holds the data takes the output's name: what read it as an alias reads that name.
    alias_of_[producer] = name;
    const Names consumers = graph_.successors(producer);
    // Readers of the transpose keep reading it under its name, now the producer's.
    const Names readers = graph_.successors(name);
    graph_.remove_node(name);
    graph_.relabel(producer, name);
    folded_outputs_.insert(name);
    for (const auto& consumer : consumers) {
      if (consumer != name) rename_operand(graph_.node(consumer), producer, name);
    }
    for (const auto& reader : readers) {
      graph_.add_edge(name, reader);
      reads_folded_.insert(reader);
    }
  }

  // A model input keeps its node under its own name: the output reads its
  // channels-last data, NNEF's order of the output, through a same-shape reshape.
  void read_model_input(const std::string& name, const Record& node, const std::string& input) {
    node.dict().attr("pop")("axes");
    node.dict().attr("update")(py::dict("op"_a = "reshape", "input"_a = input,
                                        "shape"_a = copy_list(node["output_shape"])));
    if (!graph_.has_edge(input, name)) graph_.add_edge(input, name);
    folded_outputs_.insert(name);
    for (const auto& reader : graph_.successors(name)) reads_folded_.insert(reader);
  }

  // `name` goes when the walk ends; what reads it reads `source` instead.
  void alias(const std::string& name, const std::string& source) {
    aliases_.push_back(name);
    alias_of_[name] = source;
  }

  // Every alias on the way then names the source itself, so that a long chain is walked once.
  std::string source_of(const std::string& name) {
    std::string source = name;
    for (auto found = alias_of_.find(source); found != alias_of_.end(); found = alias_of_.find(source)) {
      source = found->second;
    }
    for (auto found = alias_of_.find(name); found != alias_of_.end() && found->second != source;) {
      const std::string next = std::exchange(found->second, source);
      found = alias_of_.find(next);
    }
    return source;
  }

  void resolve_aliases() {
    for (const auto& name : aliases_) {
      const std::string source = source_of(name);
      for (const auto& consumer : graph_.successors(name)) {
        rename_operand(graph_.node(consumer), name, source);
        graph_.add_edge(source, consumer);
      }
      graph_.remove_node(name);
    }
  }

  // Whether `consumer` reads `operand` as NNEF-ordered 4-D data.
  bool raw_operand(const std::string& consumer, const std::string& operand) const {
    return channels_last_.count(operand) || (reads_folded_.count(consumer) && folded_outputs_.count(operand));
  }

  // 4-D constants keep NNEF's order until a reader turns them.
  bool raw_constant(const std::string& name) const {
    if (!graph_.has(name)) return false;
    const Record node = graph_.node(name);
    return node.has("op") && node.op() == "constant" && !converted_4d_.count(name) &&
           has_rank(node, "output_shape", 4);
  }

  // The operands (node names among the record's values, filters aside) that
  // `name` reads NNEF-ordered: data, and 4-D constants.
  Names raw_operands(const std::string& name, const Record& node) const {
    Names raw;
    const auto take = [&](const py::handle& value) {
      if (!is_text(value)) return;
      const std::string operand = value.cast<std::string>();
      if ((raw_operand(name, operand) || raw_constant(operand)) && graph_.has_edge(operand, name) &&
          std::find(raw.begin(), raw.end(), operand) == raw.end()) {
        raw.push_back(operand);
      }
    };
    for (const auto& item : node.dict()) {
      const std::string key = py::str(item.first).cast<std::string>();
      if (key == "op" || listed(kFilterKeys, key)) continue;
      if (py::isinstance<py::list>(item.second)) {
        for (const auto& entry : item.second) take(entry);
      } else {
        take(item.second);
      }
    }
    return raw;
  }

  // `consumer` reads `operand` through a transpose by `axes`, made once:
  // kToLast turns NNEF-ordered data channels-last, kToFirst turns it back.
  // A constant's data turns instead.
  void read_transposed(const std::string& consumer, const std::string& operand, const Shape& axes) {
    const Record source = graph_.node(operand);
    if (source.op() == "constant" && source.has("np_tensor")) {
      return read_turned_constant(consumer, operand, axes);
    }
    const std::string turned = operand + (axes == kToLast ? "_nhwc" : "_nchw");
    if (!graph_.has(turned)) {
      const Shape moved = permuted(ints_of(graph_.node(operand)["output_shape"]), axes);
      graph_.add_node(turned, py::dict("op"_a = "transpose", "input"_a = operand, "axes"_a = new_list(axes),
                                       "output_shape"_a = new_list(moved)));
      graph_.add_edge(operand, turned);
    }
    move_reader(graph_, consumer, operand, turned);
  }

  // A constant read by `consumer` alone turns where it stands; a shared one
  // gets a turned copy, made once, which its last reader takes too.
  void read_turned_constant(const std::string& consumer, const std::string& operand, const Shape& axes) {
    const std::string turned = operand + (axes == kToLast ? "_nhwc" : "_nchw");
    const bool last_reader = only_reader(operand, consumer);
    if (last_reader && !graph_.has(turned)) return turn_constant(operand, axes);
    if (!graph_.has(turned)) {
      graph_.copy_node(operand, turned);
      turn_constant(turned, axes);
    }
    move_reader(graph_, consumer, operand, turned);
    if (last_reader) graph_.remove_node(operand);
  }

  void turn_constant(const std::string& name, const Shape& axes) {
    const Record constant = graph_.node(name);
    constant.set("output_shape", new_list(permuted(ints_of(constant["output_shape"]), axes)));
    if (constant.has("shape")) constant.set("shape", py::object(constant["output_shape"]));
    constant.set("np_tensor", transpose(constant["np_tensor"], axes));
    if (axes == kToLast) {
      converted_4d_.insert(name);
    } else {
      converted_4d_.erase(name);
    }
  }

  bool is_output(const std::string& name) const { return outputs_.count(name) > 0; }

  // Whether `reader` alone reads `name`, which the model does not give out.
  bool only_reader(const std::string& name, const std::string& reader) const {
    return graph_.out_degree(name) == 1 && graph_.has_edge(name, reader) && !is_output(name);
  }

  // A 4-D matrix product runs on NNEF's order: channels-last operands go back
  // to it, and the product turns channels-last after it.
  void convert_matmul(const std::string& name, const Record& node) {
    if (!has_rank(node, "output_shape", 4)) return;
    const std::string a = node.text("A"), b = node.text("B");
    for (const auto& operand : a == b ? Names{a} : Names{a, b}) {
      if (raw_operand(name, operand) || raw_constant(operand)) continue;
      if (has_rank(graph_.node(operand), "output_shape", 4)) read_transposed(name, operand, kToFirst);
    }
    add_channels_first_node(name, node);
  }

  // A reshape runs on NNEF's channels-first element order: 4-D data that this
  // pass turned channels-last goes back ahead of it, and a 4-D result turns
  // channels-last after it, unless the order provably stays.
  void convert_reshape(const std::string& name, const Record& node) {
    const bool gives_4d = py::len(node["output_shape"]) == 4;
    if (gives_4d && reads_channels_last(name)) {
      channels_last_.insert(name);
      return;
    }
    const Shape out = ints_of(node["output_shape"]);
    const std::string producer = node.has("input") && is_text(node["input"]) ? node.text("input") : std::string();
    const bool reads_4d = reads_converted_4d(name, producer);
    const Shape in = reads_4d ? ints_of(graph_.node(producer)["output_shape"]) : Shape{};
    bool before = reads_4d && !importing::order_kept_channels_last(to_channels_first(in));
    bool after = gives_4d && !importing::order_kept_channels_last(out);
    // Only the spatial extents regroup: rows of channels keep their order.
    if (before && after && in[0] == out[0] && in[3] == out[1]) before = after = false;
    if (before) self_.attr("matmul_transpose")(node.dict(), name);
    if (after) return add_channels_first_node(name, node);
    if (gives_4d) {
      node.set("output_shape", to_channels_last(node["output_shape"]));
      node.set("shape", py::object(node["output_shape"]));
    }
  }

  bool reads_channels_last(const std::string& name) const {
    if (reads_folded_.count(name)) return true;
    for (const auto& producer : graph_.predecessors(name)) {
      if (channels_last_.count(producer)) return true;
    }
    return false;
  }

  bool reads_converted_4d(const std::string& name, const std::string& producer) const {
    if (reads_folded_.count(name)) return false;
    if (!graph_.has(producer) || channels_last_.count(producer) || !graph_.has_edge(producer, name)) return false;
    const Record source = graph_.node(producer);
    // Constants keep NNEF's order until a reader turns them.
    if (source.has("op") && source.op() == "constant" && !converted_4d_.count(producer)) return false;
    return source.has("output_shape") && py::len(source["output_shape"]) == 4;
  }

  static Shape to_channels_first(const Shape& shape) { return {shape[0], shape[3], shape[1], shape[2]}; }

  // The node moves to `name`_nchw with its channels-first shape; `name`
  // becomes the transpose to channels-last that its consumers read.
  void add_channels_first_node(const std::string& name, const Record& node) {
    const std::string moved = name + "_nchw";
    const py::dict record = node.dict().attr("copy")();
    if (record.contains("shape")) record["shape"] = copy_list(node["output_shape"]);
    graph_.add_node(moved, record);
    for (const auto& producer : graph_.predecessors(name)) {
      graph_.remove_edge(producer, name);
      graph_.add_edge(producer, moved);
    }
    const py::list shape = to_channels_last(node["output_shape"]);
    node.dict().attr("clear")();
    node.dict().attr("update")(py::dict("op"_a = "transpose", "input"_a = moved, "axes"_a = new_list(kToLast),
                                        "output_shape"_a = shape));
    graph_.add_edge(moved, name);
  }

  // A 4-D input of a model not declared channels-first is fed as NNEF orders it.
  void convert_external(const std::string& name, const Record& node) {
    const py::object format = self_.attr("nnef_format");
    if (!has_rank(node, "output_shape", 4)) return;
    if (is_text(format) && format.cast<std::string>() == "nchw") {
      node.set("output_shape", to_channels_last(node["output_shape"]));
    } else {
      channels_last_.insert(name);
    }
  }

  // The pooling layer slides over dimensions 1 and 2 of what it reads, the
  // height and width of channels-last data: a pool reads its input in the
  // layout that puts its window there, NNEF's own order first where both do.
  void convert_pool(const std::string& name, const Record& node, const std::string& op) {
    const PoolWindow window = pool_window(node);
    const std::string input = node.text("input");
    const bool nnef_ordered = raw_operand(name, input) || raw_constant(input);
    const bool fits_nnef_order = window.within({1, 2}), fits_channels_last = window.within({2, 3});
    if (fits_nnef_order && (nnef_ordered || !fits_channels_last)) {
      if (!nnef_ordered) read_transposed(name, input, kToFirst);
      node.set("head", new_list({0, window.before[1], window.before[2], 0}));
      node.set("tail", new_list({0, window.after[1], window.after[2], 0}));
      channels_last_.insert(name);
      return;
    }
    if (!fits_channels_last) {
      raise_value_error(op + " " + name + ": a window over dimensions " + importing::shape_text(window.dims) +
                        " of its input is not supported (the pooling layer slides over two spatial dimensions)");
    }
    convert_generic(name, node, op);
  }

  // Predecessors of `name` that hold 4-D data, constants too.
  size_t operands_in_a_layout(const std::string& name) const {
    size_t count = 0;
    for (const auto& producer : graph_.predecessors(name)) {
      if (has_rank(graph_.node(producer), "output_shape", 4) || raw_operand(name, producer)) ++count;
    }
    return count;
  }

  // Data in NNEF's order stays so where every operand holds that order and
  // data is among them; constants alone turn to the layout of the others.
  bool stays_in_nnef_order(const std::string& name, const Record& node, const std::string& op,
                           const Names& raw) const {
    const bool reads_data = std::any_of(raw.begin(), raw.end(), [&](const std::string& operand) {
      return !raw_constant(operand);
    });
    return !raw.empty() && order_free(op, node) && reads_data && raw.size() == operands_in_a_layout(name);
  }

  // Data of lower rank beside a 4-D result reaches it lined up, NNEF-ordered,
  // through a reshape that turns with the other operands (lower_ranks.cpp).
  void line_up_data(const std::string& name, const Record& node, bool channels_last) {
    for (const char* key : {"x", "y", "scales"}) {
      if (!node.has(key) || !is_text(node[key])) continue;
      const std::string operand = node.text(key);
      if (!graph_.has_edge(operand, name)) continue;
      // prelu's slopes are NNEF's `alpha`.
      const std::string param = std::string(key) == "scales" ? "alpha" : key;
      const auto reshape = lined_up_data(graph_, name, param, operand, 4, channels_last);
      if (!reshape) continue;
      graph_.add_node(reshape->name, reshape->record);
      graph_.add_edge(operand, reshape->name);
      move_reader(graph_, name, operand, reshape->name);
      channels_last_.insert(reshape->name);
    }
  }

  // A node's data becomes data of its own in the model even where another node
  // holds the same (a constant's copies for readers of other shapes or
  // layouts): each holder after the first is charged.
  void charge_shared_data() const {
    importing::ImportBudget& budget = importer_of(self_).budget;
    for (const auto& name : graph_.nodes()) {
      const Record node = graph_.node(name);
      if (node.has("np_tensor")) {
        budget.charge_reference(node["np_tensor"],
                                "Constant " + name + ", one more use of data that other layers use too,");
      }
    }
  }

  void convert_generic(const std::string& name, const Record& node, const std::string& op) {
    if (listed(kBroadcastingOps, op)) {
      line_up_data(name, node, !stays_in_nnef_order(name, node, op, raw_operands(name, node)));
    }
    const Names raw = raw_operands(name, node);
    if (!raw.empty()) {
      if (stays_in_nnef_order(name, node, op, raw)) {
        channels_last_.insert(name);
        return;
      }
      for (const auto& operand : raw) read_transposed(name, operand, kToLast);
    }
    node.set("output_shape", to_channels_last(node["output_shape"]));
    if (op == "concat") {
      const int64_t axis = as_int(node["axis"]);
      if (axis == 1) node.set("axis", 3);
      else if (axis > 1) node.set("axis", axis - 1);
    }
    if (node.has("shape")) node.set("shape", py::object(node["output_shape"]));
    if (listed(kSizeOps, op) && has_rank(node, "size", 4)) node.set("size", to_channels_last(node["size"]));
    if (listed(kStrideOps, op) && has_rank(node, "stride", 4)) node.set("stride", to_channels_last(node["stride"]));
    if (op == "slice") convert_slice(node);
    if (op == "softmax" || op.size() > 7 && op.compare(op.size() - 7, 7, "_reduce") == 0) {
      node.set("axes", renumber_axes(node["axes"]));
    }
    // Pad amounts of an NNEF pad follow its input's order; a sample's pad node
    // (no `padding`) writes them channels-last already.
    if (op == "pad" && node.has("padding") && has_rank(node, "head", 4)) {
      node.set("head", to_channels_last(node["head"]));
      node.set("tail", to_channels_last(node["tail"]));
    }
  }

  py::object self_;
  Graph graph_;
  std::set<std::string> outputs_;
  // 4-D nodes whose data stays in NNEF's order, and 4-D constants turned channels-last.
  std::set<std::string> channels_last_, converted_4d_;
  // Readers of a folded transpose that stays as a model output, and those transposes.
  std::set<std::string> reads_folded_, folded_outputs_;
  Converted filters_;
  // Nodes removed when the walk ends, in order, and what their readers read instead.
  Names aliases_;
  std::map<std::string, std::string> alias_of_;
};

}  // namespace

py::list convert_format_list(const py::handle& convert_list, const std::string& in_format,
                             const std::string& out_format) {
  const std::string in = lower(in_format), out = lower(out_format);
  const int64_t n_in = position(in, 'n'), n_out = position(out, 'n');
  const int64_t c_in = position(in, 'c'), c_out = position(out, 'c');
  const py::list source = py::reinterpret_borrow<py::object>(convert_list);
  const int64_t size = static_cast<int64_t>(py::len(source));
  const auto slot = [size](int64_t index) {
    const int64_t resolved = index < 0 ? size + index : index;
    if (resolved < 0 || resolved >= size) raise_index_error("list index out of range");
    return static_cast<size_t>(resolved);
  };
  py::object batch = source[slot(n_in)], channel = source[slot(c_in)];
  std::vector<py::object> remaining;
  for (int64_t i = 0; i < size; ++i) {
    if (i != n_in && i != c_in) remaining.push_back(source[i]);
  }
  py::list result;
  for (int64_t i = 0; i < size; ++i) result.append(py::none());
  result[slot(n_out)] = batch;
  result[slot(c_out)] = channel;
  size_t next = 0;
  for (int64_t i = 0; i < size; ++i) {
    if (i == n_out || i == c_out) continue;
    if (next >= remaining.size()) raise_index_error("list index out of range");
    result[i] = remaining[next++];
  }
  return result;
}

void bind_conversion(ImporterClass& cls) {
  cls.def("convert_operations", [](py::object self) { ConvertPass(std::move(self)).run(); });
  cls.def_static("convert_format", [](const py::object& convert_list, const std::string& in_format,
                                      const std::string& out_format) {
    return convert_format_list(convert_list, in_format, out_format);
  }, py::arg("convert_list"), py::arg("in_format") = "nhwc", py::arg("out_format") = "nchw");
}

}  // namespace zk::nnef_reader
