// Batch normalization, whose epsilon is an operand node, and softmax.
#include "core/array.h"
#include "core/errors.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

// The order matters: operands[1] to operands[4] become mean, variance, offset and scale in the
// batch_normalization record.
constexpr const char* kStatistics[] = {"mean", "variance", "offset", "scale"};

// A statistic written as a number becomes a one-element constant.
std::string statistic(const Op& op, const char* param, const std::string& name) {
  op.operand(param);
  const py::object value = op.input(param);
  // A name is used as it is; a numeric value becomes a literal node named after the op and
  // parameter, such as "bn_mean".
  if (is_text(value)) return value.cast<std::string>();
  return op.add_literal(name + "_" + param, value);
}

// Swaps the last two axes of 3-D data, so [N,C,W] becomes [N,W,C]; for example, [1,16,10] becomes
// [1,10,16]. Applying it twice restores the layout.
Record add_transpose(const Op& op, const std::string& name, const std::string& input, const Shape& shape) {
  return op.add(name, py::dict("op"_a = "transpose", "input"_a = input, "axes"_a = new_list({0, 2, 1}),
                               "output_shape"_a = new_list({shape[0], shape[2], shape[1]})),
                {input});
}

// The layer reads its per-channel values along the last axis of what it reads:
// 4-D data turns channels-last and 2-D data holds its channels (axis 1) last;
// 3-D data is normalised between transposes that move them last.
void import_batch_normalization(const Op& op) {
  const std::string name = op.output("output");
  const std::string given = op.input_name("input");
  const Shape shape = ints_of(op.record("input")["output_shape"]);
  // Ranks outside 2 to 4 raise a ValueError before any node is added.
  if (shape.size() < 2 || shape.size() > 4) {
    raise_value_error("batch_normalization " + name + ": normalising " + std::to_string(shape.size()) +
                      "-D data is not supported (the layer reads its channels along the last axis of 2-D to 4-D data)");
  }
  // Only 3-D data is transposed; 2-D and 4-D inputs are read directly.
  const bool moved = shape.size() == 3;
  const std::string input_name = moved ? name + "_channels_last" : given;
  // When the input is moved, the transpose's record supplies the output shape that the
  // normalization copies.
  const Record input = moved ? add_transpose(op, input_name, given, shape) : op.record("input");
  Names operands{input_name};
  for (const char* param : kStatistics) operands.push_back(statistic(op, param, name));
  py::object epsilon = op.attr("epsilon");
  // A numeric epsilon becomes a one-element float32 constant named "<name>_eps", and the epsilon
  // is rebound to that name so that both the record and the operand list refer to the node.
  if (!is_text(epsilon)) {
    py::list values;
    values.append(epsilon);
    const std::string epsilon_name = name + "_eps";
    op.add(epsilon_name, py::dict("op"_a = "constant", "shape"_a = new_list({1}), "dtype"_a = scalar_type("float32"),
                                  "np_tensor"_a = as_array(values), "output_shape"_a = new_list({1})),
           {});
    epsilon = py::str(epsilon_name);
  }
  operands.push_back(epsilon.cast<std::string>());
  // When the input was moved, the normalization takes an intermediate name, and the closing
  // transpose takes the op's own name, so consumers see the original layout.
  const std::string normalized = moved ? name + "_normalized" : name;
  op.add(normalized, py::dict("op"_a = "batch_normalization", "input"_a = input_name, "mean"_a = operands[1],
                              "variance"_a = operands[2], "offset"_a = operands[3], "scale"_a = operands[4],
                              "epsilon"_a = epsilon, "output_shape"_a = copy_list(input["output_shape"])),
         operands);
  // Transposes back; for example, [1,10,16] returns to [1,16,10].
  if (moved) add_transpose(op, name, normalized, ints_of(input["output_shape"]));
}

void import_softmax(const Op& op) {
  const std::string name = op.output("y");
  const Record x = op.record("x");
  const std::string x_name = op.input_name("x");
  // When the attribute is absent, the axes default to [1].
  const py::object axes = op.has_attr("axes") ? op.attr("axes") : py::object(new_list({1}));
  op.add(name, py::dict("op"_a = "softmax", "x"_a = x_name, "axes"_a = axes, "output_shape"_a = copy_list(x["output_shape"])),
         {x_name});
}

}  // namespace

void bind_normalization_handlers(ImporterClass& cls) {
  bind_handlers(cls, {{"import_batch_normalization", import_batch_normalization}, {"import_softmax", import_softmax}});
}

}  // namespace zk::nnef_reader
