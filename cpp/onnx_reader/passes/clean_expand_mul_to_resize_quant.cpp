// A quantized two-fold nearest upsample spelled as reshape, dequantize,
// multiply by ones, reshape and quantize becomes one resize node.
#include <optional>

#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The full shape: the 5-D rule keeps it in base_shape.
Shape full_shape(const Record& node) { return node.has("base_shape") ? node.ints("base_shape") : node.output_shape(); }

// The one consumer of `name` when its op is `op`.
std::optional<std::string> only_consumer(const Graph& nodes, const std::string& name, const char* op) {
  const Names consumers = nodes.successors(name);
  if (consumers.size() != 1 || nodes.node(consumers.front()).op() != op) return std::nullopt;
  return consumers.front();
}

// The chain from the reshape `first` to its quantize node, when it is one.
std::optional<Names> upsample_chain(const Graph& nodes, const std::string& first) {
  const Record reshape = nodes.node(first);
  if (reshape.op() != "reshape") return std::nullopt;
  const Shape shape = nodes.node(reshape.text("input")).output_shape();
  if (shape.size() != 4) return std::nullopt;
  if (full_shape(reshape) != Shape{shape[0], shape[1], shape[2], 1, shape[3], 1}) return std::nullopt;
  const auto dequant = only_consumer(nodes, first, "dequant");
  const auto mul = dequant ? only_consumer(nodes, *dequant, "mul") : std::nullopt;
  if (!mul || !ends_with(nodes.node(*mul).text("y"), "_zq_ones")) return std::nullopt;
  const auto second = only_consumer(nodes, *mul, "reshape");
  if (!second || full_shape(nodes.node(*second)) != Shape{shape[0], shape[1], 2 * shape[2], 2 * shape[3]}) {
    return std::nullopt;
  }
  const auto quant = only_consumer(nodes, *second, "quant");
  if (!quant) return std::nullopt;
  return Names{first, *dequant, *mul, *second, *quant};
}

}  // namespace

void ONNXImporter::clean_expand_mul_to_resize_quant() {
  const Graph nodes = graph();
  for (const std::string& name : nodes.nodes()) {
    if (!nodes.has(name)) continue;
    const auto chain = upsample_chain(nodes, name);
    if (!chain) continue;
    const std::string source = nodes.node(name).text("input");
    const Record resize = nodes.node(chain->back());
    resize.set("input", source);
    resize.erase("x");
    resize.set("op", "resize");
    resize.set("mode", 0);
    resize.set("align_corners", false);
    resize.set("half_pixel_centers", false);
    // The chain doubles axes 2 and 3: untagged data is ONNX's channels-first images.
    const py::object format = nodes.node(source)["format"];
    resize.set("format", format.equal(py::str("none")) ? py::object(py::str("nchw")) : format);
    for (size_t i = 0; i + 1 < chain->size(); ++i) nodes.remove_node((*chain)[i]);
    nodes.add_edge(source, chain->back());
  }
}

}  // namespace zk::onnx_reader
