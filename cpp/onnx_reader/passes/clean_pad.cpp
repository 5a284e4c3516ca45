// A zero pad of height and width read only by a convolution becomes part of
// the convolution's own zero padding.
#include "importing/padding.h"
#include "onnx_reader/importer.h"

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

}  // namespace

void ONNXImporter::clean_pad() { importing::fold_pads_into_convs(graph(), output_names, merge_padding); }

}  // namespace zk::onnx_reader
