// SHAPE and FILL: each computes its output while importing and adds it as a
// "constant" node, with no edge to what it was computed from. The constant
// keeps its output tensor's quantization, without which a quantized fill value
// would lose its meaning.
#include "core/array.h"
#include "core/errors.h"
#include "tflite_reader/handlers/shaping_steps.h"

namespace zk::tflite_reader {
namespace {

// A fill is made in memory while importing; a shape read from the file must
// not be able to ask for more than this.
constexpr int64_t kMaxFillBytes = int64_t{1} << 30;

void add_constant(const Frame& frame, const py::object& datatype, const Shape& shape, const py::object& value) {
  py::dict record;
  record["op"] = "constant";
  record["datatype"] = datatype;
  record["output_shape"] = shape;
  record["np_tensor"] = value;
  frame.emit(record, {});
}

void import_shape(const Frame& frame) {
  const Shape input_shape = shaping::model_shape(frame, 0, shaping::operand(frame, 0));
  const py::object datatype = frame.datatype();
  const py::object value = np_call("asarray", py::cast(input_shape), datatype);
  add_constant(frame, datatype, {static_cast<int64_t>(input_shape.size())}, value);
}

void import_fill(const Frame& frame) {
  const Record shape_node = frame.input(0);
  const Record fill_node = frame.input(1);
  const py::object datatype = frame.datatype();
  Shape shape;
  if (shape_node.has("np_tensor")) {
    shape = known_ints(shape_node);
  } else {
    frame.importer().say_calc_warning();
    shape = frame.tensor_shape();
  }
  if (!fill_node.has("np_tensor")) raise_value_error("Unable to calculate fill value for node " + frame.name() + ".");
  importing::require_fillable_sizes(shape, frame.layer());
  const py::object fill_value =
      shaping::first_entry(fill_node["np_tensor"], "The fill value " + frame.input_name(1) + " of " + frame.layer());
  const int64_t itemsize = dtype_itemsize(datatype);
  if (shaping::volume(shape) > kMaxFillBytes / itemsize) {
    raise_value_error("Fill " + frame.name() + " of shape " + shaping::shape_text(shape) + " is too large to compute.");
  }
  frame.importer().folding_budget().require(shaping::volume(shape) * itemsize,
                                            frame.name());
  add_constant(frame, datatype, shape, np_call("full", shape, fill_value, datatype));
}

}  // namespace

void bind_shape_fill_handlers(ImporterClass& cls, HandlerNames& names) {
  def_frame_handler(cls, names, "import_SHAPE", import_shape);
  def_frame_handler(cls, names, "import_FILL", import_fill);
}

}  // namespace zk::tflite_reader
