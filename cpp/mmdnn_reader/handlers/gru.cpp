// A cuDNN GRU layer: one "cudnn_gru" node fed by the data, a state variable and
// the weight constants cut out of the parameter blob.
#include <cctype>
#include <cmath>

#include "core/array.h"
#include "core/errors.h"
#include "mmdnn_reader/frame.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;

// Characters pass through unsigned char, because std::tolower is undefined for negative values
// other than EOF.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Hidden units H of a blob of `size` values over `inputs` inputs:
// the root of 3H^2 + (3I + 6)H - S = 0.
int64_t hidden_units(int64_t inputs, int64_t size) {
  // Solves the quadratic for H, truncating the root. Example: I=2 and S=63 give sqrt(900)=30, so
  // the root is -1-1+5 = 3.
  const double i = static_cast<double>(inputs);
  const double root = -0.5 * i - 1 + std::sqrt(9 * i * i + 36 * i + 36 + 12 * static_cast<double>(size)) / 6;
  return static_cast<int64_t>(root);
}

// The initial state's node: the producer of input 1 (a constant becomes a
// variable), or a new zero state when there is none.
std::string state_node(const OpFrame& frame, int64_t units) {
  try {
    const Record record = frame.input_record(1);
    // A constant state has its op switched in place to "variable".
    if (record.has("op") && record.op() == "constant") record.set("op", py::str("variable"));
    return frame.input_name(1);
  } catch (py::error_already_set& error) {
    // Errors that is_variable_error flags, and errors that are not Exceptions, propagate. Any
    // other Exception means there is no usable input 1, so a zero state is built.
    if (is_variable_error(error) || !error.matches(PyExc_Exception)) throw;
  }
  const std::string name = frame.name() + "_h";
  // The zero state is float32 with shape [1,1,units].
  const py::object shape = py::cast(Shape{1, 1, units});
  const py::object zeros = np_call("zeros", shape, py::arg("dtype") = scalar_type("float32"));
  frame.add(name, py::dict("op"_a = "variable", "shape"_a = shape, "np_tensor"_a = zeros,
                           "dtype"_a = scalar_type("float32"), "output_shape"_a = shape));
  return name;
}

void import_CudnnRNN(const OpFrame& frame) {
  std::string mode;
  try {
    // rnn_mode is decoded as ASCII. A decoding failure gets a note naming the node before it is
    // rethrown.
    mode = frame.attr("rnn_mode").attr("s").attr("decode")("ascii").cast<std::string>();
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_UnicodeDecodeError)) {
      add_note(error.value(), "the rnn_mode of IR node " + frame.name() + " is not ASCII text");
    }
    throw;
  }
  if (mode != "gru") {
    raise_assertion_error("CudnnRNN import only supports GRU");
  }
  const std::string name = frame.name();
  const py::object converter_class = import("zorvane_kfm.cudnn_weights_converter").attr("GRUWeightsConverter");
  const auto [input, data] = frame.producer(0);
  const auto [blob_name, blob] = frame.known_producer(3, "weight blob");
  const Shape in = data.output_shape();
  // Axis 2 of the data's shape is taken as the input width I.
  const int64_t inputs = in.at(2);
  const int64_t size = blob.output_shape().at(0);
  const int64_t units = hidden_units(inputs, size);
  // Recomputing the size rejects blobs whose root is not a whole number. Example: I=2 and S=64
  // give a root near 3.03, which truncates to 3, and 63 is not 64.
  if (units < 1 || 3 * units * inputs + 3 * units * units + 6 * units != size) {
    raise_value_error("GRU " + name + ": a weight blob of " + std::to_string(size) +
                      " values fits no hidden size over " + std::to_string(inputs) + " inputs");
  }
  const std::string state = state_node(frame, units);
  const py::object converted =
      converter_class(inputs, units).attr("convert_cudnn_memblob_to_tf")(blob["np_tensor"], units, inputs);
  // The blob node is removed; its values live on in the converted constants.
  frame.drop_value_node(blob_name);
  py::dict record("op"_a = "cudnn_gru", "input"_a = input, "h"_a = state);
  Names constants;
  py::dict by_key;
  for (const auto& item : converted.attr("items")()) {
    const py::object label = item[py::int_(0)];
    const py::object values = item[py::int_(1)];
    // The lowercased label names the constant, as name_key, and is the key used for lookup below.
    const std::string key = lower(py::str(label).cast<std::string>());
    const std::string constant = name + "_" + key;
    const Shape shape = array_shape(values);
    frame.add(constant, py::dict("op"_a = "constant", "label"_a = name + "/" + py::str(label).cast<std::string>(),
                                 "shape"_a = shape, "np_dtype"_a = values.attr("dtype"), "np_tensor"_a = values,
                                 "output_shape"_a = shape));
    by_key[py::str(key)] = constant;
    constants.push_back(constant);
  }
  // The converter's labels, lowercased, must include these six keys, which become the node's
  // weight fields.
  for (const char* key : {"w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"}) record[key] = by_key[key];
  record["output_shape"] = Shape{in.at(0), in.at(1), units};
  // Inputs are ordered as data, then state, then the constants in the converter's order.
  Names inputs_in_order{input, state};
  inputs_in_order.insert(inputs_in_order.end(), constants.begin(), constants.end());
  frame.add(name, record, inputs_in_order);
}

}  // namespace

void bind_gru_handlers(ImporterClass& cls) { bind_handlers(cls, {{"import_CudnnRNN", &import_CudnnRNN}}); }

}  // namespace zk::mmdnn_reader
