// Convolution filters take the writer's layout, the kernel's dimensions first:
// conv [M, C, kH, kW] -> [kH, kW, C, M]; depthwise and grouped conv
// [M, C/g, kH, kW] -> [kH, kW, M, C/g]; transpose_conv [C, M/g, kH, kW] ->
// [kH, kW, C, M/g], the [kh, kw, cin, cout] every reader writes for it.
// A quantized axis moves with its dimension.
#include <algorithm>
#include <unordered_set>

#include "core/array.h"
#include "core/errors.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

const Shape kernel_first = {2, 3, 1, 0};
const Shape kernel_first_groups = {2, 3, 0, 1};

const Shape& filter_axes(const Record& conv) {
  if (conv.op() == "transpose_conv") return kernel_first_groups;
  return conv["groups"].equal(py::int_(1)) ? kernel_first : kernel_first_groups;
}

[[noreturn]] void cannot_transpose() { raise_value_error("Unable to transpose quantized filter."); }

// The constant's array permuted; its shape written on each of `shaped`.
void permute_constant(const Record& constant, const Shape& axes, std::initializer_list<Record> shaped) {
  const py::array permuted = np_call("ascontiguousarray", transpose(constant["np_tensor"], axes));
  constant.set("np_tensor", permuted);
  for (const Record& node : shaped) node.set("output_shape", array_shape(permuted));
}

}  // namespace

void ONNXImporter::clean_filters() {
  const Graph nodes = graph();
  std::unordered_set<std::string> cleaned;
  for (const std::string& name : nodes.nodes()) {
    const Record conv = nodes.node(name);
    if (conv.op() != "conv" && conv.op() != "transpose_conv") continue;
    const std::string filter_name = conv.text("filter");
    if (cleaned.count(filter_name)) continue;
    const Shape& axes = filter_axes(conv);
    const Record filter = nodes.node(filter_name);
    if (filter.op() == "dequant") {
      const Record constant = nodes.node(filter.text("x"));
      if (constant.op() != "constant") cannot_transpose();
      permute_constant(constant, axes, {constant, filter});
    } else if (filter.op() == "constant") {
      permute_constant(filter, axes, {filter});
    } else {
      cannot_transpose();
    }
    if (filter.has("quant_axis")) {
      const auto axis = filter.get<int64_t>("quant_axis");
      const auto moved = std::find(axes.begin(), axes.end(), axis);
      if (moved == axes.end()) raise_value_error(std::to_string(axis) + " is not in list");
      filter.set("quant_axis", static_cast<int64_t>(moved - axes.begin()));
    }
    cleaned.insert(filter_name);
  }
}

}  // namespace zk::onnx_reader
