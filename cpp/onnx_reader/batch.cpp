// The requested batch size takes the place of the open batch dimension: the
// first open size (-1) of a shape, wherever it stands (a GRU reads [T, N, I]).
// The batch, 1 included, is given to the graph inputs before any node is
// imported, so that every shape computed from them (a Reshape's -1, a target
// built through Shape, Gather and Concat, a slice's bounds, a concatenation
// along the batch, a folded value) is that batch's, as in a model whose batch
// is fixed. set_batch fills what is still open at the end: the first open size
// of an input that leaves more than one open.
#include <algorithm>
#include <optional>

#include "onnx_reader/handler_frame.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

bool is_open(const py::object& values, size_t position) {
  return py::object(values[py::int_(position)]).equal(py::int_(-1));
}

std::optional<size_t> first_open(const py::object& shape) {
  const size_t count = py::len(shape);
  for (size_t i = 0; i < count; ++i) {
    if (is_open(shape, i)) return i;
  }
  return std::nullopt;
}

// A slice's bounds are listed per axis; its -1 at the open dimension is that
// dimension's end. Another -1 there is a bound (a backward slice's end), which
// the batch must not replace.
std::optional<size_t> bound_position(const Record& data, size_t dimension, size_t count) {
  if (!data.has("axes")) return dimension < count ? std::optional<size_t>(dimension) : std::nullopt;
  const Shape axes = data.ints("axes");
  for (size_t i = 0; i < axes.size() && i < count; ++i) {
    if (axes[i] == static_cast<int64_t>(dimension)) return i;
  }
  return std::nullopt;
}

void set_entry(const py::object& values, size_t position, const py::object& batch) {
  if (position < py::len(values) && is_open(values, position)) values[py::int_(position)] = batch;
}

// The GRU handler reads the batch second in its sequence X [T, N, I] (input 0)
// and its initial state [D, N, H] (input 5); it refuses the batch-first layout.
bool reads_batch_second(const NodeFrame& frame, const std::string& name) {
  if (frame.op_type() != "GRU" || frame.int_attribute("layout", 0) != 0) return false;
  return frame.optional_input(0) == name || frame.optional_input(5) == name;
}

}  // namespace

Shape ONNXImporter::with_batch(Shape dims) const {
  // a shape with more open sizes, or a batch that is no integer, is left to the end
  if (!py::isinstance<py::int_>(batch) || std::count(dims.begin(), dims.end(), int64_t{-1}) != 1) {
    return dims;
  }
  *std::find(dims.begin(), dims.end(), int64_t{-1}) = batch.cast<int64_t>();
  return dims;
}

size_t ONNXImporter::batch_axis(const std::string& name) const {
  for (const auto& onnx_node : onnx_graph.attr("node")) {
    if (reads_batch_second(NodeFrame(*this, py::reinterpret_borrow<py::object>(onnx_node)), name)) return 1;
  }
  return 0;
}

bool ONNXImporter::holds_open_sizes() const {
  const Graph nodes = graph();
  for (const auto& name : input_names) {
    if (nodes.has(name) && first_open(nodes.node(name.cast<std::string>())["output_shape"])) return true;
  }
  return false;
}

void ONNXImporter::set_batch() {
  const Graph nodes = graph();
  for (const std::string& name : nodes.nodes()) {
    const Record data = nodes.node(name);
    const auto open = first_open(data["output_shape"]);
    if (!open) continue;
    set_entry(data["output_shape"], *open, batch);
    for (const char* key : {"begin", "end"}) {
      if (!data.has(key)) continue;
      const auto position = bound_position(data, *open, py::len(data[key]));
      if (position) set_entry(data[key], *position, batch);
    }
  }
}

}  // namespace zk::onnx_reader
