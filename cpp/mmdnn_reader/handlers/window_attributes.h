// The window attributes of Conv and Pool nodes: read and checked before a layer
// is made of them (the entries a four-dimensional layer takes, and the output
// they give against the one the node states), and split as the layer takes them.
#pragma once

#include <initializer_list>

#include "mmdnn_reader/frame.h"

namespace zk::mmdnn_reader {

// The list attribute `key`; ValueError naming the node when its count of
// entries is none of `counts` (0 for an absent attribute).
Shape window_list(const OpFrame& frame, const char* key, std::initializer_list<size_t> counts);
// The same for strides or dilations, whose height and width entries must also
// be at least 1.
Shape window_steps(const OpFrame& frame, const char* key, std::initializer_list<size_t> counts);

// Entries 1 and 2 (height, width) of a four-entry list; none of a shorter one.
Shape spatial(const Shape& values);
// The leading pads (the first four entries) and the trailing ones (the rest).
Shape leading(const Shape& pads);
Shape trailing(const Shape& pads);

// What a window gives along height and width: its reach (kernel and dilation)
// and stride, and the pads in the eight-entry form (none for no padding).
struct WindowGeometry {
  Shape extent;
  Shape stride;
  Shape pads;
};

// ValueError naming the node and `attributes` unless the height and width of
// its stated output are what `window` gives over the output of `producer`:
// the windows that fit, or, where `rounds_up` (pooling, which Caffe rounds up),
// one more that runs past the end. A node whose auto_pad is SAME may state
// ceil(input / stride) too: Keras pads a dilated window as if undilated. An
// input or stated output that is not four-dimensional is not compared.
void require_stated_output(const OpFrame& frame, const Record& producer, const WindowGeometry& window, bool rounds_up,
                           const char* attributes);

}  // namespace zk::mmdnn_reader
