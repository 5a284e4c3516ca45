// RESIZE_BILINEAR and RESIZE_NEAREST_NEIGHBOR: one "resize" node whose size
// comes from the known value of the second operand.
#include "core/errors.h"
#include "importing/shape_math.h"
#include "tflite_reader/geometry_checks.h"
#include "tflite_reader/handler_frame.h"

namespace zk::tflite_reader {
namespace {

// The interpreter resizes the height and width of 4-D data, to a size value
// of two positive entries.
void check_sizes(const Frame& frame, const std::string& input, const Shape& in, const Shape& size) {
  // The output below is built from in[0] and in[3], so rank 4 must be confirmed before anything is
  // indexed.
  if (in.size() != 4) {
    raise_value_error(frame.layer() + " reads " + input + " of shape " + importing::shape_text(in) +
                      ", where the interpreter resizes 4-D data only");
  }
  // The count check comes before refuse_below and before size[0] and size[1] are read, so a
  // one-entry size is rejected here rather than read out of range.
  if (size.size() != 2) {
    raise_value_error(frame.layer() + " resizes to " + importing::shape_text(size) +
                      ", where the interpreter takes two sizes: a height and a width");
  }
  refuse_below(frame, "size", size);
}

// Options selects the flatbuffer options table. Both resize option types supply align_corners and
// half_pixel_centers, which go into the record unchanged.
template <class Options>
void import_resize(const Frame& frame, int mode) {
  const std::string input_name = frame.input_name(0);
  const Record input = frame.graph().node(input_name);
  // The size must be a known value, so a size computed at run time cannot be imported.
  const Shape size = known_ints(frame.known_input(1, "size"));
  const py::object datatype = frame.datatype();
  const Shape in = input.output_shape();
  check_sizes(frame, input_name, in, size);
  // Height and width are replaced while batch and channels are kept. For example, in [1,8,8,3]
  // with size [16,16] gives out [1,16,16,3].
  const Shape out{in[0], size[0], size[1], in[3]};
  // The output shape is checked before any record is built, so an oversized resize adds no node.
  require_tensor_size(frame.layer(), out);
  const auto& options = frame.options<Options>();

  py::dict record;
  record["op"] = "resize";
  record["input"] = input_name;
  // The mode is 1 for bilinear and 0 for nearest neighbor, as the bindings below pass it.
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
