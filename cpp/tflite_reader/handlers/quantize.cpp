// QUANTIZE, DEQUANTIZE and CAST: element types change, shapes do not. Only a
// known dequantized value is folded.
#include "importing/folding.h"
#include "tflite_reader/handler_frame.h"

namespace zk::tflite_reader {
namespace {

// The node of `op` reading input 0 as `x`, keys in the reader's order.
py::dict conversion_record(const Frame& frame, const char* op, const std::string& x, const Record& input,
                           bool with_format) {
  py::dict record;
  record["op"] = op;
  record["x"] = x;
  record["datatype"] = frame.datatype();
  if (with_format) record["format"] = "none";
  record["output_shape"] = input.output_shape();
  return record;
}

void import_quantize(const Frame& frame) {
  const std::string x = frame.input_name(0);
  const Record input = frame.graph().node(x);
  frame.emit(conversion_record(frame, "quant", x, input, true), {x});
  frame.report_known(input);
}

void import_cast(const Frame& frame) {
  const std::string x = frame.input_name(0);
  const Record input = frame.graph().node(x);
  frame.emit(conversion_record(frame, "cast", x, input, false), {x}, false);
  frame.report_known(input);
}

// A known input is dequantized with its own scale and zero point (one per slice
// along its quantized dimension); an input without them, such as a float16
// weight, is only converted.
void import_dequantize(const Frame& frame) {
  const std::string x = frame.input_name(0);
  const Record input = frame.graph().node(x);
  const Record node = frame.emit(conversion_record(frame, "dequant", x, input, false), {x});
  if (is_known(input)) store_folded(frame.name(), node, real_value(input));
}

}  // namespace

void bind_quantize_handlers(ImporterClass& cls, HandlerNames& names) {
  def_frame_handler(cls, names, "import_QUANTIZE", &import_quantize);
  def_frame_handler(cls, names, "import_DEQUANTIZE", &import_dequantize);
  def_frame_handler(cls, names, "import_CAST", &import_cast);
}

}  // namespace zk::tflite_reader
