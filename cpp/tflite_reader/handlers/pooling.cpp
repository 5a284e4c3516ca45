// AVERAGE_POOL_2D and MAX_POOL_2D: one body, differing in the op they write.
#include "tflite_reader/geometry_checks.h"
#include "tflite_reader/handler_frame.h"
#include "importing/window.h"

namespace zk::tflite_reader {
namespace {

// Batch and channels pass through unchanged; only height and width (NHWC positions 1 and 2) are
// recomputed. The window and the stride both go through refuse_below before any span is worked out
// from them.
void import_pool(const Frame& frame, const char* op) {
  const std::string input_name = frame.input_name(0);
  const Record input = frame.graph().node(input_name);
  const py::object datatype = frame.datatype();
  const Shape in = frame.shape_of_rank(input_name, 4, "pooling input");
  const auto& options = frame.options<tflite::Pool2DOptions>();
  const std::string activation = frame.activation(static_cast<int>(options.fused_activation_function()));
  const Shape window{options.filter_height(), options.filter_width()};
  const Shape stride{options.stride_h(), options.stride_w()};
  refuse_below(frame, "window", window);
  refuse_below(frame, "stride", stride);

  Shape out = in;
  // Any padding other than SAME is passed to spatial_spans as not SAME. For example, input
  // [1,8,8,3] gets spans from the window and stride on the 8s, and its output keeps 1 and 3 at
  // positions 0 and 3.
  const auto spans = spatial_spans(in, window, stride, options.padding() == tflite::Padding::SAME, frame.name());
  for (size_t a = 0; a < 2; ++a) out[1 + a] = spans[a].out;

  py::dict record;
  record["op"] = op;
  record["input"] = input_name;
  record["size"] = widen(window[0], window[1], 1);
  set_window(record, stride, spans);
  record["activation"] = activation;
  record["datatype"] = datatype;
  record["format"] = "nhwc";
  record["output_shape"] = out;
  frame.emit(record, {input_name});
  frame.report_known(input);
}

}  // namespace

void bind_pooling_handlers(ImporterClass& cls, HandlerNames& names) {
  // Both ops share one body, and only the op string written into the record differs.
  def_frame_handler(cls, names, "import_AVERAGE_POOL_2D", [](const Frame& frame) { import_pool(frame, "avg_pool"); });
  def_frame_handler(cls, names, "import_MAX_POOL_2D", [](const Frame& frame) { import_pool(frame, "max_pool"); });
}

}  // namespace zk::tflite_reader
