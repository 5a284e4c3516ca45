// Concat joins tensors along an axis; Pack stacks them along a new one.
#include "core/errors.h"
#include "mmdnn_reader/frame.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;

// Names and output shapes of a node's inputs, kept index-aligned: shapes[i] is the shape of the
// input called names[i].
struct Values {
  Names names;
  std::vector<Shape> shapes;
};

// Reads every input's producer shape and name in input order. An input-less node raises an
// IndexError here, so callers may read shapes[0] without checking.
Values read_values(const OpFrame& frame) {
  Values values;
  for (size_t i = 0; i < frame.input_count(); ++i) {
    values.shapes.push_back(frame.input_record(i).output_shape());
    values.names.push_back(frame.input_name(i));
  }
  if (values.names.empty()) raise_index_error(frame.op_type() + " " + frame.name() + " has no inputs to join");
  return values;
}

bool same_rank(const Shape& a, const Shape& b) { return a.size() == b.size(); }

// "its inputs a of shape [...], b of shape [...] do not VERB".
std::string not_joining(const Values& values, const std::string& verb) {
  std::string inputs;
  for (size_t i = 0; i < values.names.size(); ++i) {
    inputs += (i ? ", " : "") + with_shape(values.names[i], values.shapes[i]);
  }
  return "its inputs " + inputs + " do not " + verb;
}

// Requires every input to have the first input's rank and to match it on each axis except the
// joined one, then adds a single "concat" node with the IR's own axis and output shape. Example:
// axis -1 over rank 3 joins axis 2, so [2,3,4] beside [2,3,5] passes, while [2,4,5] fails on axis
// 1.
void import_Concat(const OpFrame& frame) {
  const std::string name = frame.name();
  const Values values = read_values(frame);
  const int64_t axis = frame.integer("axis");
  const Shape& first = values.shapes[0];
  const std::string reason = not_joining(values, "join along axis " + std::to_string(axis));
  for (const Shape& shape : values.shapes) {
    if (!same_rank(shape, first)) frame.shape_failure(name, values.names, reason);
  }
  const int64_t rank = static_cast<int64_t>(first.size());
  const int64_t joined = axis < 0 ? axis + rank : axis;
  for (int64_t d = 0; d < rank; ++d) {
    if (d == joined) continue;
    for (const Shape& shape : values.shapes) {
      if (shape[d] != first[d]) frame.shape_failure(name, values.names, reason);
    }
  }
  frame.add(name,
            py::dict("op"_a = "concat", "axis"_a = axis, "values"_a = values.names,
                     "output_shape"_a = frame.output_shape()),
            values.names);
}

// Stacks inputs along a new axis. Below rank 4, each input is reshaped to carry a size-1 axis at
// the stacking position, and the reshaped inputs are concatenated there. From rank 4 upward, the
// inputs are concatenated along an existing axis instead. Example: inputs [3,4] with axis -1 give
// a position of -1+2+1 = 2, reshapes to [3,4,1], and a packed shape of [3,4,N].
void import_Pack(const OpFrame& frame) {
  const std::string name = frame.importer().gen_name(frame.name());
  const Values values = read_values(frame);
  const int64_t axis = frame.integer("axis");
  const int64_t count = frame.integer("N");
  const Shape& first = values.shapes[0];
  const std::string reason = not_joining(values, "stack along axis " + std::to_string(axis));
  for (const Shape& shape : values.shapes) {
    // Ranks 0 and 1 count as alike when the first input is also of rank 0 or 1, so scalars and
    // single vectors can be stacked together.
    const bool scalar_like = shape.size() <= 1 && first.size() <= 1;
    if (!scalar_like && !same_rank(shape, first)) frame.shape_failure(name, values.names, reason);
  }
  const int64_t rank = static_cast<int64_t>(first.size());
  // The new axis may lie anywhere from -(rank+1) to rank; for rank 2 that is -3 through 2.
  if (axis < -(rank + 1) || axis > rank) frame.shape_failure(name, values.names, reason);
  // A scalar first input is treated as [1], so the new axis always has a shape to go into.
  Shape base = first.empty() ? Shape{1} : first;
  const int64_t base_rank = static_cast<int64_t>(base.size());
  // Negative axes count from the end of the packed shape.
  const int64_t position = axis < 0 ? axis + base_rank + 1 : axis;
  Names joined;
  Shape packed;
  if (first.size() < 4) {
    const py::object value_shape = [&] {
      Shape with_axis = base;
      // std::min caps the insertion point at base_rank, which puts the new axis after the last
      // one.
      with_axis.insert(with_axis.begin() + std::min(position, base_rank), 1);
      packed = with_axis;
      return py::cast(with_axis);
    }();
    // The stacked axis takes its size from the node's "N" attribute, not from the number of inputs
    // read.
    packed[std::min(position, base_rank)] = count;
    int64_t counter = 1;
    for (const std::string& value : values.names) {
      std::string reshaped = value + "_reshaped";
      // Only the previous reshape name is compared. An input packed twice in a row gets a numbered
      // name, for example x_reshaped followed by x_reshaped1.
      if (!joined.empty() && joined.back() == reshaped) reshaped += std::to_string(counter++);
      frame.add(reshaped,
                py::dict("op"_a = "reshape", "input"_a = value, "shape"_a = value_shape, "output_shape"_a = value_shape,
                         "maintain_format"_a = false),
                {value});
      joined.push_back(reshaped);
    }
  } else {
    // At rank 4 or above, position must name an existing axis, whose size is multiplied by N.
    // Example: [1,2,3,4] with axis 1 and N 3 gives [1,6,3,4].
    if (position >= base_rank) frame.shape_failure(name, values.names, reason);
    packed = base;
    packed[position] *= count;
    joined = values.names;
  }
  frame.add(name, py::dict("op"_a = "concat", "axis"_a = axis, "values"_a = joined, "output_shape"_a = packed), joined);
}

}  // namespace

// Binds the Concat and Pack handlers onto the importer class under their import_ names.
void bind_concat_pack_handlers(ImporterClass& cls) {
  bind_handlers(cls, {{"import_Concat", &import_Concat}, {"import_Pack", &import_Pack}});
}

}  // namespace zk::mmdnn_reader
