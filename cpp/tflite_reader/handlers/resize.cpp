// RESIZE_BILINEAR and RESIZE_NEAREST_NEIGHBOR: one "resize" node whose size
// comes from the known value of the second operand.
#include "tflite_reader/handler_frame.h"
#include "importing/window.h"

namespace zk::tflite_reader {
namespace {

template <class Options>
void import_resize(const Frame& frame, int mode) {
  const std::string input_name = frame.input_name(0);
  const Record input = frame.graph().node(input_name);
  const Shape size = known_ints(frame.input(1));
  const py::object datatype = frame.datatype();
  const Shape in = frame.shape_of_rank(input_name, 2, "resize input");
  Shape out{in.front()};
  out.insert(out.end(), size.begin(), size.end());
  out.push_back(in.back());
  const auto& options = frame.options<Options>();

  py::dict record;
  record["op"] = "resize";
  record["input"] = input_name;
  record["mode"] = mode;
  record["align_corners"] = options.align_corners();
  record["half_pixel_centers"] = options.half_pixel_centers();
  record["datatype"] = datatype;
  record["output_shape"] = out;
  frame.emit(record, {input_name});
  frame.report_known(input);
}

}  // namespace

void bind_resize_handlers(ImporterClass& cls, HandlerNames& names) {
  def_frame_handler(cls, names, "import_RESIZE_BILINEAR",
                    [](const Frame& frame) { import_resize<tflite::ResizeBilinearOptions>(frame, 1); });
  def_frame_handler(cls, names, "import_RESIZE_NEAREST_NEIGHBOR",
                    [](const Frame& frame) { import_resize<tflite::ResizeNearestNeighborOptions>(frame, 0); });
}

}  // namespace zk::tflite_reader
