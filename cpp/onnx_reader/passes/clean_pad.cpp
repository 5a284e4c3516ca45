// A zero pad of height and width read only by a convolution becomes part of
// the convolution's own zero padding; what a pad crops becomes a slice first.
#include <algorithm>
#include <optional>
#include <string>

#include "core/errors.h"

#include "importing/graph_edits.h"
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

// A pad that crops all of a dimension keeps nothing of its input.
[[noreturn]] void raise_whole_crop(const std::string& name, size_t dimension, int64_t size, const Shape& out) {
  const bool empty = std::find(out.begin(), out.end(), 0) != out.end();
  raise_value_error("Node " + name + ": its Pad crops all " + std::to_string(size) + " of dimension " +
                    std::to_string(dimension) + ", so its output " + importing::shape_text(out) +
                    (empty ? " is empty" : " holds only the pad value and reads nothing of its input") +
                    "; such a pad does not convert");
}

// A pad's negative amounts crop: a slice ahead of it takes them, and a pad
// left adding nothing becomes that slice. What it adds may then still fold.
// Only the cropped dimensions need a known size.
void crop_by_slices(const Graph& nodes) {
  for (const std::string& name : nodes.nodes()) {
    const Record pad = nodes.node(name);
    if (pad.op() != "pad") continue;
    Shape head = pad.ints("head"), tail = pad.ints("tail");
    const auto negative = [](int64_t amount) { return amount < 0; };
    if (std::none_of(head.begin(), head.end(), negative) && std::none_of(tail.begin(), tail.end(), negative)) continue;
    const std::string input = pad.text("input");
    const Shape in = nodes.node(input).output_shape();
    if (head.size() != in.size() || tail.size() != in.size()) {
      raise_value_error("Node " + name + ": its Pad gives " + std::to_string(head.size()) + " pairs of amounts for " +
                        std::to_string(in.size()) + " dimensions");
    }
    Shape begin(in.size()), end(in.size()), kept(in.size());
    bool adds = false;
    std::optional<size_t> emptied;
    for (size_t d = 0; d < in.size(); ++d) {
      begin[d] = std::max<int64_t>(0, -head[d]);
      end[d] = in[d] + std::min<int64_t>(0, tail[d]);
      kept[d] = in[d] < 0 ? in[d] : end[d] - begin[d];
      const bool crops = head[d] < 0 || tail[d] < 0;
      if ((in[d] < 0 && crops) || (in[d] >= 0 && kept[d] < 0)) {
        raise_value_error("Node " + name + ": its Pad crops " + std::to_string(begin[d] + in[d] - end[d]) +
                          " of dimension " + std::to_string(d) + ", which " +
                          (in[d] < 0 ? std::string("is open") : "holds " + std::to_string(in[d])));
      }
      if (in[d] >= 0 && kept[d] == 0 && !emptied) emptied = d;
      head[d] = std::max<int64_t>(0, head[d]);
      tail[d] = std::max<int64_t>(0, tail[d]);
      adds = adds || head[d] > 0 || tail[d] > 0;
    }
    if (emptied) raise_whole_crop(name, *emptied, in[*emptied], pad.output_shape());
    py::dict slice("op"_a = "slice", "input"_a = input, "axes"_a = importing::all_axes(in.size()), "begin"_a = begin,
                   "end"_a = end, "strides"_a = Shape(in.size(), 1), "datatype"_a = pad["datatype"],
                   "format"_a = pad["format"], "output_shape"_a = kept);
    for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) {
      if (pad.has(key)) slice[key] = pad[key];
    }
    if (!adds) {
      keep_only_keys(pad, {});
      pad.dict().attr("update")(slice);
      continue;
    }
    const std::string crop = name + "_zq_crop";
    nodes.add_node(crop, slice);
    nodes.add_edge(input, crop);
    nodes.add_edge(crop, name);
    nodes.remove_edge(input, name);
    pad.set("input", crop);
    pad.set("head", head);
    pad.set("tail", tail);
  }
}

}  // namespace

void ONNXImporter::clean_pad() {
  crop_by_slices(graph());
  importing::fold_pads_into_convs(graph(), output_names, merge_padding);
}

}  // namespace zk::onnx_reader
