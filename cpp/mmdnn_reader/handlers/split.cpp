// Split into equal pieces and Unpack into single positions: one slice node per
// output, output i named with ":" and i after the first.
#include "core/array.h"
#include "core/errors.h"
#include "mmdnn_reader/frame.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;

// A node per output: a file must not ask for more than this many.
constexpr int64_t kMaxOutputs = int64_t{1} << 16;

void check_output_count(const OpFrame& frame, int64_t count) {
  // Only the upper bound is checked here. A count of zero or less adds no nodes in Unpack, while
  // Split refuses fewer than one piece below.
  if (count > kMaxOutputs) {
    raise_value_error(frame.op_type() + " " + frame.name() + " asks for " + std::to_string(count) +
                      " outputs, more than " + std::to_string(kMaxOutputs));
  }
}

std::string output_name(const std::string& name, int64_t index) {
  // Output 0 keeps the bare name and later outputs append ":" and the index, giving "s", "s:1",
  // "s:2".
  return index == 0 ? name : name + ":" + std::to_string(index);
}

void import_Split(const OpFrame& frame) {
  const std::string failure_name = frame.importer().gen_name(frame.name());
  // In Split, the axis is input 0 and the tensor is input 1.
  const auto [input, tensor] = frame.producer(1);
  const Record axis_record = frame.known_producer(0, "axis").record;
  // The axis constant leaves the graph once its value has been read.
  frame.drop_value_node(frame.input_name(0));
  const Shape in = tensor.output_shape();
  const int64_t rank = static_cast<int64_t>(in.size());
  int64_t axis = integer_of(first_element(axis_record["np_tensor"]));
  if (axis < 0) axis += rank;
  const int64_t pieces = frame.integer("num_split");
  check_output_count(frame, pieces);
  // The axis must fall within the rank, there must be at least one piece, and the axis must divide
  // evenly. An axis of 10 into 3 pieces fails, reporting the axis as written in the file.
  if (axis < 0 || axis >= rank || pieces < 1 || in[axis] % pieces != 0) {
    const std::string given_axis = py::str(first_element(axis_record["np_tensor"]));
    frame.shape_failure(failure_name, {input}, with_shape(input, in) + " does not split into " +
                                                   std::to_string(pieces) + " equal pieces along axis " + given_axis);
  }
  const int64_t piece = in[axis] / pieces;
  Shape axes;
  for (int64_t k = 0; k < rank; ++k) axes.push_back(k);
  for (int64_t i = 0; i < pieces; ++i) {
    Shape begin(rank, 0), end = in, shape = in;
    // Piece i covers [piece * i, piece * (i + 1)) on the split axis and the whole of every other
    // axis. Splitting 12 into 3 gives [0, 4), [4, 8) and [8, 12).
    begin[axis] = piece * i;
    end[axis] = piece * (i + 1);
    shape[axis] = piece;
    frame.add(output_name(frame.name(), i),
              py::dict("op"_a = "slice", "input"_a = input, "axes"_a = axes, "begin"_a = begin, "end"_a = end,
                       "output_shape"_a = shape),
              {input});
  }
}

void import_Unpack(const OpFrame& frame) {
  // Unpack reads its input name and recorded shape directly rather than through producer().
  const std::string input = frame.input_name(0);
  const Shape in = frame.input_record(0).output_shape();
  const int64_t rank = static_cast<int64_t>(in.size());
  const int64_t count = frame.integer("num");
  check_output_count(frame, count);
  int64_t axis = frame.integer("axis");
  if (axis < 0) axis += rank;
  // A count of zero adds no outputs, so the axis is not checked.
  if (count > 0 && (axis < 0 || axis >= rank)) {
    raise_value_error("Unpack " + frame.name() + ": axis " + std::to_string(frame.integer("axis")) +
                      " is outside a tensor of rank " + std::to_string(rank));
  }
  Shape shape = in;
  // Each output drops the unpacked axis. [4, 3, 5] unpacked on axis 1 gives three slices [i, i +
  // 1) of shape [4, 5].
  if (count > 0) shape.erase(shape.begin() + axis);
  for (int64_t i = 0; i < count; ++i) {
    frame.add(output_name(frame.name(), i),
              py::dict("op"_a = "slice", "input"_a = input, "axes"_a = Shape{axis}, "begin"_a = Shape{i},
                       "end"_a = Shape{i + 1}, "output_shape"_a = shape),
              {input});
  }
}

}  // namespace

void bind_split_handlers(ImporterClass& cls) {
  bind_handlers(cls, {{"import_Split", &import_Split}, {"import_Unpack", &import_Unpack}});
}

}  // namespace zk::mmdnn_reader
