// A quantized two-fold nearest upsample written as reshape, dequantize,
// multiplication by ones, reshape and quantize becomes one quantized resize.
#include <optional>

#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The single consumer of a node when it has an op of `op`.
std::optional<std::string> only_consumer(const Graph& nodes, const std::string& name, const char* op) {
  const Names consumers = nodes.successors(name);
  if (consumers.size() != 1 || nodes.node(consumers.front()).op() != op) return std::nullopt;
  return consumers.front();
}

// The four nodes between the source and the quantize node, with the quantize node last.
std::optional<Names> upsample_chain(const Graph& nodes, const std::string& first) {
  const Record reshape = nodes.node(first);
  if (reshape.op() != "reshape") return std::nullopt;
  const Shape source = nodes.node(reshape.text("input")).output_shape();
  if (source.size() != 4) return std::nullopt;
  const Shape unsqueezed = {source[0], source[1], source[2], 1, source[3], 1};
  if (reshape.output_shape() != unsqueezed) return std::nullopt;
  const auto dequant = only_consumer(nodes, first, "dequant");
  if (!dequant) return std::nullopt;
  const auto mul = only_consumer(nodes, *dequant, "mul");
  if (!mul || !ends_with(nodes.node(*mul).text("y"), "_zq_ones")) return std::nullopt;
  const auto back = only_consumer(nodes, *mul, "reshape");
  if (!back) return std::nullopt;
  const Shape doubled = {source[0], source[1], 2 * source[2], 2 * source[3]};
  if (nodes.node(*back).output_shape() != doubled) return std::nullopt;
  const auto quant = only_consumer(nodes, *back, "quant");
  if (!quant) return std::nullopt;
  return Names{first, *dequant, *mul, *back, *quant};
}

bool rewrite_first_chain(const Graph& nodes) {
  for (const std::string& name : nodes.nodes()) {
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
    resize.set("format", nodes.node(source)["format"]);
    for (size_t i = 0; i + 1 < chain->size(); ++i) nodes.remove_node((*chain)[i]);
    nodes.add_edge(source, chain->back());
    return true;
  }
  return false;
}

}  // namespace

void ONNXImporter::clean_expand_mul_to_resize_quant() {
  const Graph nodes = graph();
  while (rewrite_first_chain(nodes)) {
  }
}

}  // namespace zk::onnx_reader
