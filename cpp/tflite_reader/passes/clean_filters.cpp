// Convolution filters go from the TFLite layout [O, H, W, I] to [H, W, I, O]
// (depthwise [1, H, W, C] to [H, W, C, 1]); a quantized axis moves with them.
#include <unordered_set>

#include "core/array.h"
#include "core/errors.h"
#include "core/say.h"
#include "tflite_reader/importer.h"
#include "tflite_reader/messages.h"

namespace zk::tflite_reader {
namespace {

const Shape t_axis = {1, 2, 3, 0};

int64_t moved_axis(const std::string& filter, int64_t axis) {
  for (size_t i = 0; i < t_axis.size(); ++i) {
    if (t_axis[i] == axis) return static_cast<int64_t>(i);
  }
  raise_value_error("Filter " + filter + " is quantized along axis " + std::to_string(axis) +
                    ", which a four-dimensional filter lacks");
}

void rearrange(const std::string& name, const Record& filter) {
  const py::array permuted = np_call("ascontiguousarray", transpose(filter["np_tensor"], t_axis));
  filter.set("np_tensor", permuted);
  filter.set("output_shape", array_shape(permuted));
  if (filter.has("quant_axis")) filter.set("quant_axis", moved_axis(name, filter.get<int64_t>("quant_axis")));
}

}  // namespace

void TFLiteImporter::clean_filters() {
  const Graph nodes = graph();
  std::unordered_set<std::string> cleaned;
  for (const std::string& name : nodes.nodes()) {
    const Record record = nodes.node(name);
    const std::string op = record.op();
    if (op != "conv" && op != "transpose_conv") continue;
    const std::string filter_name = record.text("filter");
    const Record filter = nodes.node(filter_name);
    if (filter.op() != "constant") {
      say(messages::filter_not_constant, name);
      continue;
    }
    if (!cleaned.insert(filter_name).second) continue;
    rearrange(filter_name, filter);
  }
}

}  // namespace zk::tflite_reader
