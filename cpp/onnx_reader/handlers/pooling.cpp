// Pooling: AveragePool, MaxPool and QLinearAveragePool share the window
// attributes (an average that counts the padding is corrected by a product);
// GlobalAveragePool and QLinearGlobalAveragePool pool the whole spatial extent.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/array.h"
#include "importing/shape_math.h"
#include "importing/window.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/quantized/integer_reading.h"
#include "onnx_reader/quantized/quantized_moves.h"

using namespace pybind11::literals;

namespace zk::onnx_reader {
namespace {

struct PoolWindow {
  Shape size{1, 1}, stride{1, 1}, head{0, 0}, tail{0, 0};
  // What ceil_mode adds to the tail for windows past the end: no average counts it.
  Shape overhang{0, 0};
};

// floor((in + head + tail - size) / stride + 1), or with ceil_mode the ceiling,
// dropping a last window that would start in the end padding; the windows the
// ceiling adds past the end are taken from extra end padding.
int64_t pooled_size(PoolWindow& window, int64_t in, size_t a, bool ceil_mode) {
  const double steps = static_cast<double>(in + window.head[a] + window.tail[a] - window.size[a]) / window.stride[a];
  int64_t out = static_cast<int64_t>(ceil_mode ? std::ceil(steps) : std::floor(steps)) + 1;
  if (!ceil_mode) return out;
  if ((out - 1) * window.stride[a] >= in + window.head[a]) --out;
  const int64_t reach = (out - 1) * window.stride[a] + window.size[a];
  window.overhang[a] = std::max<int64_t>(0, reach - (in + window.head[a] + window.tail[a]));
  window.tail[a] += window.overhang[a];
  return out;
}

// The window, its padding (explicit or SAME/VALID) and the output shape of a
// windowed pooling over the channels-first `in`.
Shape read_window(const NodeFrame& frame, const Shape& in, PoolWindow& window) {
  read_pair(frame, "kernel_shape", window.size);
  read_pair(frame, "strides", window.stride);
  read_pads(frame, window.head, window.tail);
  require_at_least(frame, "kernel_shape", window.size, 1);
  require_at_least(frame, "strides", window.stride, 1);
  Shape dilations{1, 1};
  read_pair(frame, "dilations", dilations);
  if (dilations != Shape{1, 1}) raise_node_error(frame, "dilated pooling is not supported");
  const std::string mode = frame.string_attribute("auto_pad", "NOTSET");
  const bool ceil_mode = frame.int_attribute("ceil_mode", 0) != 0;
  Shape out = in;
  for (size_t a = 0; a < 2; ++a) {
    if (mode == "SAME_UPPER" || mode == "SAME_LOWER") {
      const Span span = same_span(in[2 + a], window.size[a], window.stride[a], mode == "SAME_LOWER");
      window.head[a] = span.head;
      window.tail[a] = span.tail;
      out[2 + a] = span.out;
      continue;
    }
    if (mode == "VALID") window.head[a] = window.tail[a] = 0;
    const int64_t padded = in[2 + a] + window.head[a] + window.tail[a];
    if (in[2 + a] >= 0 && window.size[a] > padded) {
      raise_node_error(frame, "the window of " + std::to_string(window.size[a]) +
                                  " is larger than its padded input of " + std::to_string(padded));
    }
    out[2 + a] = pooled_size(window, in[2 + a], a, ceil_mode);
  }
  return out;
}

// ONNX pools channels-first data, as it convolves it: the layout pass turns the
// node whatever the tag of its input. Only the quantized averages' channels_last says otherwise.
py::dict pool_record(const char* op, const Operand& input, const PoolWindow& window, const Shape& out,
                     const char* format = "nchw") {
  py::dict record;
  record["op"] = op;
  record["input"] = input.name;
  record["size"] = window.size;
  record["stride"] = window.stride;
  record["head"] = window.head;
  record["tail"] = window.tail;
  record["datatype"] = input.node["datatype"];
  record["format"] = format;
  record["output_shape"] = out;
  return record;
}

py::dict windowed(const NodeFrame& frame, const char* op, const Operand& input, PoolWindow& window) {
  const Shape out = read_window(frame, shape_of_rank(frame, input, 4), window);
  return pool_record(op, input, window, out);
}

// The cells of each of `out` windows along axis `a` that lie in [low, high).
std::vector<int64_t> cells_within(const PoolWindow& window, size_t a, int64_t out, int64_t low, int64_t high) {
  std::vector<int64_t> cells;
  for (int64_t i = 0; i < out; ++i) {
    const int64_t start = i * window.stride[a] - window.head[a];
    cells.push_back(std::max<int64_t>(0, std::min(start + window.size[a], high) - std::max(start, low)));
  }
  return cells;
}

void require_known_size(const NodeFrame& frame, const Shape& in) {
  if (in[2] <= 0 || in[3] <= 0) raise_node_error(frame, "counting the padding needs a known height and width");
}

// count_include_pad: ONNX divides each window's sum by its cells inside the
// padded input (ceil_mode's overhang left out), the pool layer by its cells
// inside the input. The ratio of the two counts at each output position, as
// [1, 1, H, W]; nothing where they agree everywhere.
std::optional<py::object> padding_ratio(const NodeFrame& frame, const Shape& in, const PoolWindow& window,
                                        const Shape& out, const py::handle& datatype) {
  require_known_size(frame, in);
  // the counts of every output position, then the ratios as a list and an array
  constexpr int64_t kBytesPerPosition = 64;
  const int64_t positions = importing::checked_multiply(std::max<int64_t>(out[2], 0), std::max<int64_t>(out[3], 0));
  require_import_memory(frame, importing::checked_multiply(positions, kBytesPerPosition),
                        "counting the padding at " + std::to_string(positions) + " positions");
  std::vector<std::vector<int64_t>> inside, padded;
  for (size_t a = 0; a < 2; ++a) {
    const int64_t tail = window.tail[a] - window.overhang[a];
    inside.push_back(cells_within(window, a, out[2 + a], 0, in[2 + a]));
    padded.push_back(cells_within(window, a, out[2 + a], -window.head[a], in[2 + a] + tail));
  }
  if (inside == padded) return std::nullopt;
  py::list ratio;
  for (size_t i = 0; i < inside[0].size(); ++i) {
    for (size_t j = 0; j < inside[1].size(); ++j) {
      const int64_t cells = inside[0][i] * inside[1][j];
      if (cells == 0) raise_node_error(frame, "a window lies wholly in the padding");
      ratio.append(static_cast<double>(cells) / static_cast<double>(padded[0][i] * padded[1][j]));
    }
  }
  return reshape(np_call("array", ratio, py::arg("dtype") = datatype), {1, 1, out[2], out[3]});
}

// Pools [N, C, H, W], or [N, H, W, C] when channels_last.
py::dict global(const NodeFrame& frame, const Operand& input, bool channels_last) {
  const Shape in = shape_of_rank(frame, input, 4);
  PoolWindow window;
  Shape out = in;
  const size_t first = channels_last ? 1 : 2;
  window.size = {in[first], in[first + 1]};
  out[first] = out[first + 1] = 1;
  return pool_record("avg_pool", input, window, out, channels_last ? "nhwc" : "nchw");
}

std::optional<py::object> counted_padding(const NodeFrame& frame, const Operand& input, const PoolWindow& window,
                                          const py::dict& record) {
  if (frame.int_attribute("count_include_pad", 0) == 0) return std::nullopt;
  return padding_ratio(frame, input.shape, window, record["output_shape"].cast<Shape>(), input.node["datatype"]);
}

// An average that counts the padding is the pool layer's average times the
// ratio of the counts.
void import_average_pool(const NodeFrame& frame) {
  const Operand input = frame.operand(0);
  PoolWindow window;
  const py::dict record = windowed(frame, "avg_pool", input, window);
  const auto ratio = counted_padding(frame, input, window, record);
  if (!ratio) {
    add_layer(frame, frame.name(), record, {input.name});
    return;
  }
  const std::string pooled = frame.name() + "_zq_pool", counts = frame.name() + "_zq_count_ratio";
  add_layer(frame, pooled, record, {input.name});
  add_layer(frame, counts, constant_record(*ratio, input.node["datatype"]), {});
  add_layer(frame, frame.name(),
            py::dict("op"_a = "mul", "x"_a = pooled, "y"_a = counts, "datatype"_a = record["datatype"],
                     "format"_a = record["format"], "output_shape"_a = record["output_shape"]),
            {pooled, counts});
}

// Integers quantized along the height or width lose that axis where the window
// moves along it.
void import_max_pool(const NodeFrame& frame) {
  const Operand input = frame.operand(0);
  PoolWindow window;
  const py::dict record = windowed(frame, "max_pool", input, window);
  carry_quantization(input, record);
  if (const int64_t axis = scaled_axis(input, Record(record)); axis >= 2) {
    const auto a = static_cast<size_t>(axis - 2);
    if (window.size[a] != 1 || window.stride[a] != 1 || window.head[a] != 0 || window.tail[a] != 0) {
      change_quantized_axis(frame, Record(record), axis);
    }
  }
  add_layer(frame, frame.name(), record, {input.name});
}

void import_global_average_pool(const NodeFrame& frame) {
  const Operand input = frame.operand(0);
  add_layer(frame, frame.name(), global(frame, input, false), {input.name});
}

// The quantized forms carry the output's scale and zero point (inputs 3 and 4)
// and read their input with its own (inputs 1 and 2).
void add_quantized_pool(const NodeFrame& frame, py::dict record, const Operand& input) {
  add_quantization(frame, record, 3, 4);
  const Operand read = read_with(frame, input, 0, reading_pair(frame, 1, 2));
  record["input"] = read.name;
  add_layer(frame, frame.name(), record, {read.name});
}

// Whether a window reaches past the input: into its padding, or past its end in
// ceil mode. Windows move one way, so the first and the last tell.
bool reaches_outside(const Shape& in, const PoolWindow& window, const Shape& out) {
  for (size_t a = 0; a < 2; ++a) {
    const int64_t last_end = (out[2 + a] - 1) * window.stride[a] - window.head[a] + window.size[a];
    if (out[2 + a] > 0 && (window.head[a] > 0 || last_end > in[2 + a])) return true;
  }
  return false;
}

// onnxruntime's quantized average that counts the padding divides every sum by
// the whole window, the cells ceil_mode adds past the end included; the pool
// layer divides by the cells inside the input. With channels_last the input and
// output are [N, H, W, C].
void import_qlinear_average_pool(const NodeFrame& frame) {
  const Operand input = frame.operand(0);
  PoolWindow window;
  const bool channels_last = frame.int_attribute("channels_last", 0) != 0;
  const Shape given = shape_of_rank(frame, input, 4);
  const Shape in = channels_last ? importing::permuted(given, {0, 3, 1, 2}) : given;
  const Shape pooled = read_window(frame, in, window);
  const Shape out = channels_last ? importing::permuted(pooled, {0, 2, 3, 1}) : pooled;
  const py::dict record = pool_record("avg_pool", input, window, out, channels_last ? "nhwc" : "nchw");
  if (frame.int_attribute("count_include_pad", 0) != 0) {
    require_known_size(frame, in);
    if (reaches_outside(in, window, pooled)) {
      const bool overhang = window.overhang != Shape{0, 0};
      raise_node_error(frame, std::string("a quantized average that counts the padding is not supported") +
                                  (overhang ? " (the cells ceil_mode adds past the input count as padding)" : ""));
    }
  }
  add_quantized_pool(frame, record, input);
}

// The number as float32 prints it ("0.05", not the double nearest it).
std::string float32_text(float value) { return py::str(scalar_type("float32")(value)); }

// onnxruntime computes a quantized global average only where the input's scale
// over the output's and the count of values averaged, in float32, lies within
// [2^-32, 256) (a ratio that is not a number passes its check): a scale of 0
// or below, or one far from the other, it refuses.
void require_average_range(const NodeFrame& frame, const Operand& input, bool channels_last) {
  const Shape in = shape_of_rank(frame, input, 4);
  const size_t first = channels_last ? 1 : 2;
  const auto input_scale = single_value(typed_scale(frame, 1));
  const auto output_scale = single_value(typed_scale(frame, 3));
  if (in[first] < 0 || in[first + 1] < 0 || !input_scale || !output_scale) return;
  const int64_t count = in[first] * in[first + 1];
  const float ratio = static_cast<float>(*input_scale) /
                      (static_cast<float>(*output_scale) * static_cast<float>(count));
  if (!(ratio < 0x1p-32f || ratio >= 256.0f)) return;
  raise_node_error(frame, "the scale " + frame.input(1) + " of its input (" +
                              float32_text(static_cast<float>(*input_scale)) + ") over the scale " + frame.input(3) +
                              " of its output (" + float32_text(static_cast<float>(*output_scale)) + ") and the " +
                              std::to_string(count) + " values it averages is " + float32_text(ratio) +
                              ", outside the 2^-32 up to 256 with which a quantized global average is computed");
}

void import_qlinear_global_average_pool(const NodeFrame& frame) {
  const Operand input = frame.operand(0);
  const bool channels_last = frame.int_attribute("channels_last", 0) != 0;
  const py::dict record = global(frame, input, channels_last);
  require_average_range(frame, input, channels_last);
  add_quantized_pool(frame, record, input);
}

}  // namespace

void bind_pooling_handlers(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names,
                {{"AveragePool", &requiring<1, import_average_pool>},
                 {"MaxPool", &requiring<1, import_max_pool>},
                 {"GlobalAveragePool", &requiring<1, import_global_average_pool>},
                 {"QLinearAveragePool", &requiring<5, import_qlinear_average_pool>},
                 {"QLinearGlobalAveragePool", &requiring<5, import_qlinear_global_average_pool>}});
}

}  // namespace zk::onnx_reader
