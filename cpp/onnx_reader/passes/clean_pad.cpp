// A zero pad of height and width read only by a convolution becomes part of
// the convolution's own zero padding; what a pad crops becomes a slice first.
#include <optional>
#include <string>

#include "importing/graph_edits.h"
#include "importing/pad_crop.h"
#include "importing/padding.h"
#include "importing/shape_math.h"
#include "onnx_reader/importer.h"

using namespace pybind11::literals;

namespace zk::onnx_reader {
namespace {

// A four-dimensional channels-first pad that leaves batch and channels alone.
bool pads_height_and_width(const Shape& head, const Shape& tail) {
  return head.size() == 4 && tail.size() == 4 && head[0] == 0 && head[1] == 0 && tail[0] == 0 && tail[1] == 0;
}

// The convolution pads height and width only, in its own two entries.
std::optional<std::pair<Shape, Shape>> merge_padding(const Shape& head, const Shape& tail, const Record& conv) {
  if (!pads_height_and_width(head, tail)) return std::nullopt;
  Shape conv_head = conv.ints("head"), conv_tail = conv.ints("tail");
  for (size_t i = 0; i < 2; ++i) {
    conv_head[i] += head[i + 2];
    conv_tail[i] += tail[i + 2];
  }
  return std::make_pair(conv_head, conv_tail);
}

// A pad's negative amounts crop: a slice ahead of it takes them, and a pad
// left adding nothing becomes that slice. What it adds may then still fold.
void crop_by_slices(const Graph& nodes, const importing::NodeNamer& named) {
  for (const std::string& name : nodes.nodes()) {
    const Record pad = nodes.node(name);
    if (pad.op() != "pad") continue;
    const Shape head = pad.ints("head"), tail = pad.ints("tail");
    if (!importing::crops(head, tail)) continue;
    const std::string input = pad.text("input");
    const Shape in = nodes.node(input).output_shape();
    const importing::PadCrop crop = importing::split_crop(named(name), "Pad", in, head, tail, pad.output_shape());
    py::dict slice("op"_a = "slice", "input"_a = input, "axes"_a = importing::all_axes(in.size()),
                   "begin"_a = crop.begin, "end"_a = crop.end, "strides"_a = Shape(in.size(), 1),
                   "datatype"_a = pad["datatype"], "format"_a = pad["format"], "output_shape"_a = crop.kept);
    for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) {
      if (pad.has(key)) slice[key] = pad[key];
    }
    if (!crop.adds) {
      keep_only_keys(pad, {});
      pad.dict().attr("update")(slice);
      continue;
    }
    const std::string cut = name + "_zq_crop";
    nodes.add_node(cut, slice);
    nodes.add_edge(input, cut);
    nodes.add_edge(cut, name);
    nodes.remove_edge(input, name);
    pad.set("input", cut);
    pad.set("head", crop.head);
    pad.set("tail", crop.tail);
  }
}

}  // namespace

void ONNXImporter::clean_pad() {
  crop_by_slices(graph(), line_namer());
  importing::fold_pads_into_convs(graph(), output_names, merge_padding);
}

}  // namespace zk::onnx_reader
