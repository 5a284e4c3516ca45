// SSD detection post-processing: the box decoding nodes come from the
// package's gen_ssd_output; the anchors constant is read and removed.
#include "mmdnn_reader/frame.h"

namespace zk::mmdnn_reader {
namespace {

void import_TFLite_Detection_PostProcess(const OpFrame& frame) {
  py::list scales;
  for (const char* key : {"y_scale", "x_scale", "w_scale", "h_scale"}) scales.append(frame.real(key));
  const auto [anchors_name, anchors] = frame.known_producer(2, "anchors");
  const py::object anchor_values = anchors["np_tensor"];
  frame.drop_value_node(anchors_name);
  const auto [boxes_name, boxes] = frame.producer(0);
  import("zorvane_kfm.mmdnn_reader")
      .attr("gen_ssd_output")(frame.self(), boxes_name, boxes["output_shape"], "ssd_post_process", anchor_values,
                              scales);
}

}  // namespace

void bind_detection_handlers(ImporterClass& cls) {
  bind_handlers(cls, {{"import_TFLite_Detection_PostProcess", &import_TFLite_Detection_PostProcess}});
}

}  // namespace zk::mmdnn_reader
