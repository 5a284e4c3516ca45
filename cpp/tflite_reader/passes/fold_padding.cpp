// A pad read by one convolution only becomes part of that convolution's
// padding, when the convolution's own zero padding gives the same result and
// the pad is not a model output itself.
#include "importing/padding.h"
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {
namespace {

// The convolution pads height and width only: the pad must leave batch and
// channels alone and match the convolution's layout.
bool pads_spatially(const Shape& head, const Shape& tail, const Record& conv) {
  const size_t rank = head.size();
  if (rank < 2 || tail.size() != rank || conv.ints("head").size() != rank || conv.ints("tail").size() != rank) {
    return false;
  }
  return head.front() == 0 && head.back() == 0 && tail.front() == 0 && tail.back() == 0;
}

std::optional<std::pair<Shape, Shape>> merge_padding(const Shape& head, const Shape& tail, const Record& conv) {
  if (!pads_spatially(head, tail, conv)) return std::nullopt;
  Shape conv_head = conv.ints("head"), conv_tail = conv.ints("tail");
  for (size_t i = 0; i < head.size(); ++i) {
    conv_head[i] += head[i];
    conv_tail[i] += tail[i];
  }
  return std::make_pair(conv_head, conv_tail);
}

}  // namespace

void TFLiteImporter::fold_padding() { importing::fold_pads_into_convs(graph(), output_names, merge_padding); }

}  // namespace zk::tflite_reader
