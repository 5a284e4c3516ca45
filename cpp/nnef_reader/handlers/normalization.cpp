// Batch normalization, whose epsilon is an operand node, and softmax.
#include "core/array.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

constexpr const char* kStatistics[] = {"mean", "variance", "offset", "scale"};

// A statistic written as a number becomes a one-element constant.
std::string statistic(const Op& op, const char* param, const std::string& name) {
  op.operand(param);
  const py::object value = op.input(param);
  if (is_text(value)) return value.cast<std::string>();
  return op.add_literal(name + "_" + param, value);
}

void import_batch_normalization(const Op& op) {
  const std::string name = op.output("output");
  const Record input = op.record("input");
  const std::string input_name = op.input_name("input");
  Names operands{input_name};
  for (const char* param : kStatistics) operands.push_back(statistic(op, param, name));
  py::object epsilon = op.attr("epsilon");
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
  op.add(name, py::dict("op"_a = "batch_normalization", "input"_a = input_name, "mean"_a = operands[1],
                        "variance"_a = operands[2], "offset"_a = operands[3], "scale"_a = operands[4],
                        "epsilon"_a = epsilon, "output_shape"_a = copy_list(input["output_shape"])),
         operands);
}

void import_softmax(const Op& op) {
  const std::string name = op.output("y");
  const Record x = op.record("x");
  const std::string x_name = op.input_name("x");
  const py::object axes = op.has_attr("axes") ? op.attr("axes") : py::object(new_list({1}));
  op.add(name, py::dict("op"_a = "softmax", "x"_a = x_name, "axes"_a = axes, "output_shape"_a = copy_list(x["output_shape"])),
         {x_name});
}

}  // namespace

void bind_normalization_handlers(ImporterClass& cls) {
  bind_handlers(cls, {{"import_batch_normalization", import_batch_normalization}, {"import_softmax", import_softmax}});
}

}  // namespace zk::nnef_reader
