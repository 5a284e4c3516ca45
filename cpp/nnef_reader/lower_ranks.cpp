// Operands of lower rank of the broadcasting operations. NNEF lines such an
// operand up with the others from the first dimension (its missing trailing
// dimensions are 1s); the layers line operands up from the last, in the layout
// the channels-last pass leaves the result in. Where the two differ, the
// operand takes the result's rank in NNEF's order, and turns with a
// channels-last result: data through a reshape, a constant where it stands, or
// as a copy for the readers that need another shape than its other readers.
//
// Data is reshaped as soon as its reader's layout is known: at import beside
// results of other ranks than 4 (the channels-last pass then turns what such a
// reshape reads back to NNEF's order, like any reshape's), in the pass beside
// 4-D results. Constants take their shape after the pass's walk, once the
// layouts of all their readers are known, so that one shape serves all readers
// that need it under the constant's own name; a [1, N] constant that all its
// other readers take as N values (a bias, a batch statistic, a broadcast
// operand that lines up so) is then stored as those values.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/array.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

// Keys under which a reader takes a [1, N] constant as its N values.
constexpr const char* kValueKeys[] = {"bias", "mean", "variance", "offset", "scale"};

bool names_operand(const py::handle& value, const std::string& operand) {
  if (is_text(value)) return value.cast<std::string>() == operand;
  if (!py::isinstance<py::list>(value)) return false;
  for (const auto& item : value) {
    if (is_text(item) && item.cast<std::string>() == operand) return true;
  }
  return false;
}

bool another_operand_has_its_rank(const Graph& graph, const std::string& reader, const std::string& operand) {
  const size_t rank = py::len(graph.node(reader)["output_shape"]);
  for (const auto& other : graph.predecessors(reader)) {
    if (other != operand && py::len(graph.node(other)["output_shape"]) == rank) return true;
  }
  return false;
}

// Whether `reader` takes the [1, N] constant `operand` as its N values: as a
// bias or a batch statistic, or as a broadcast operand (that needs no other
// shape) beside another of the result's rank.
bool takes_values(const Graph& graph, const std::string& reader, const std::string& operand) {
  const Record node = graph.node(reader);
  const bool broadcasts = node.op() == "add_n" || listed(kBroadcastingOps, node.op());
  for (const auto& item : node.dict()) {
    const std::string key = py::str(item.first).cast<std::string>();
    if (key == "op" || !names_operand(item.second, operand) || listed(kValueKeys, key)) continue;
    if (!broadcasts || !another_operand_has_its_rank(graph, reader, operand)) return false;
  }
  return true;
}

// What a reader needs of a constant: its shape in NNEF's order, turned
// channels-last or not.
struct Need {
  Shape shape;
  bool turned;
  bool operator==(const Need& other) const { return shape == other.shape && turned == other.turned; }
};

class ConstantShapes {
 public:
  ConstantShapes(Graph graph, const std::set<std::string>& outputs, const std::set<std::string>& nnef_ordered)
      : graph_(std::move(graph)), outputs_(outputs), nnef_ordered_(nnef_ordered) {}

  // Readers that need one shape share the constant, or one copy of it; the
  // constant keeps its name for the first such group when no reader takes it
  // as it stands. What the others read becomes N values where all take them so.
  void shape(const std::string& name) {
    const Record constant = graph_.node(name);
    const Shape shape = ints_of(constant["output_shape"]);
    std::vector<std::pair<Need, Names>> groups;
    Names as_stored;
    for (const auto& reader : graph_.successors(name)) {
      const std::optional<Need> need = need_of(reader, shape);
      if (!need) {
        as_stored.push_back(reader);
        continue;
      }
      auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& entry) { return entry.first == *need; });
      if (group == groups.end()) group = groups.insert(groups.end(), {*need, Names{}});
      group->second.push_back(reader);
    }
    const bool keeps_name = as_stored.empty() && !outputs_.count(name);
    // Every copy is made of the data as stored, whatever order the constant takes for its first group.
    const py::object stored = constant.has("np_tensor") ? py::object(constant["np_tensor"]) : py::none();
    for (size_t i = 0; i < groups.size(); ++i) {
      const auto& [need, readers] = groups[i];
      if (i == 0 && keeps_name) {
        take_shape(name, need, stored);
        continue;
      }
      const std::string copy =
          graph_.unused_name(name + (need.turned ? "_nhwc" : "_" + std::to_string(need.shape.size()) + "d"));
      graph_.copy_node(name, copy);
      take_shape(copy, need, stored);
      for (const auto& reader : readers) move_reader(graph_, reader, name, copy);
    }
    const bool as_values = std::all_of(as_stored.begin(), as_stored.end(), [&](const std::string& reader) {
      return takes_values(graph_, reader, name);
    });
    if (!as_stored.empty() && as_values) convert_variable(constant);
  }

 private:
  std::optional<Need> need_of(const std::string& reader, const Shape& shape) const {
    const Record node = graph_.node(reader);
    if (!listed(kBroadcastingOps, node.op())) return std::nullopt;
    const size_t rank = py::len(node["output_shape"]);
    const bool turned = rank == 4 && !nnef_ordered_.count(reader);
    const std::optional<Shape> lined_up = lined_up_shape(shape, rank, turned);
    if (!lined_up) return std::nullopt;
    return Need{*lined_up, turned};
  }

  void take_shape(const std::string& name, const Need& need, const py::object& stored) const {
    const Record constant = graph_.node(name);
    const Shape shape = need.turned ? permuted(need.shape, kToLast) : need.shape;
    constant.set("output_shape", new_list(shape));
    if (constant.has("shape")) constant.set("shape", new_list(shape));
    if (stored.is_none()) return;
    const py::array widened = reshape(stored, need.shape);
    constant.set("np_tensor", need.turned ? transpose(widened, kToLast) : widened);
  }

  Graph graph_;
  const std::set<std::string>& outputs_;
  const std::set<std::string>& nnef_ordered_;
};

}  // namespace

std::optional<Shape> lined_up_shape(const Shape& shape, size_t rank, bool channels_last) {
  if (shape.size() >= rank) return std::nullopt;
  Shape widened = shape;
  widened.resize(rank, 1);
  Shape layers(rank - shape.size(), 1);
  layers.insert(layers.end(), shape.begin(), shape.end());
  if ((channels_last ? permuted(widened, kToLast) : widened) == layers) return std::nullopt;
  return widened;
}

std::optional<LinedUpData> lined_up_data(const Graph& graph, const std::string& reader, const std::string& param,
                                         const std::string& operand, size_t rank, bool channels_last) {
  const Record node = graph.node(operand);
  if (node.op() == "constant") return std::nullopt;
  const std::optional<Shape> shape = lined_up_shape(ints_of(node["output_shape"]), rank, channels_last);
  if (!shape) return std::nullopt;
  return LinedUpData{graph.unused_name(reader + "_" + param + "_aligned"), reshape_record(operand, *shape)};
}

void shape_constants(const py::object& self, const Names& order, const std::set<std::string>& outputs,
                     const std::set<std::string>& nnef_ordered) {
  const Graph graph(self.attr("nxgraph"));
  ConstantShapes constants(graph, outputs, nnef_ordered);
  for (const auto& name : order) {
    if (graph.has(name) && graph.node(name).op() == "constant") constants.shape(name);
  }
}

}  // namespace zk::nnef_reader
