// The module zorvane_kfm.onnx_reader: its table and the class ONNXImporter.
#include "core/errors.h"
#include "core/python.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {

void bind_tables(py::module_& m);
void bind_importer(py::module_& m, ImporterClass& cls);

// Every family of operator handlers binds its handlers here, one line each.
void bind_unknown_handler(ImporterClass& cls);
// Every family except the unknown-operator handler also receives the shared HandlerNames table.
void bind_elementwise_handlers(ImporterClass& cls, HandlerNames& names);
void bind_conv_handlers(ImporterClass& cls, HandlerNames& names);
void bind_pooling_handlers(ImporterClass& cls, HandlerNames& names);
void bind_matmul_handlers(ImporterClass& cls, HandlerNames& names);
void bind_normalization_handlers(ImporterClass& cls, HandlerNames& names);
void bind_activation_handlers(ImporterClass& cls, HandlerNames& names);
void bind_reduce_mean_handler(ImporterClass& cls, HandlerNames& names);
void bind_pad_handler(ImporterClass& cls, HandlerNames& names);
void bind_resize_handler(ImporterClass& cls, HandlerNames& names);
void bind_quantize_handlers(ImporterClass& cls, HandlerNames& names);
void bind_qlinear_binary_handlers(ImporterClass& cls, HandlerNames& names);
void bind_qlinear_concat_handler(ImporterClass& cls, HandlerNames& names);
void bind_gru_handler(ImporterClass& cls, HandlerNames& names);
void bind_constant_handlers(ImporterClass& cls, HandlerNames& names);
void bind_identity_expand_handlers(ImporterClass& cls, HandlerNames& names);
void bind_reshaping_handlers(ImporterClass& cls, HandlerNames& names);
void bind_transpose_handlers(ImporterClass& cls, HandlerNames& names);
void bind_concat_handlers(ImporterClass& cls, HandlerNames& names);
void bind_slicing_handlers(ImporterClass& cls, HandlerNames& names);
void bind_split_handlers(ImporterClass& cls, HandlerNames& names);

// A function-local static: a single HandlerNames built with "import_" on the first call and shared
// by every later caller; C++11 makes that first construction thread-safe.
HandlerNames& handler_names() {
  static HandlerNames names("import_");
  return names;
}

// Runs each family once, in this order, against the same class object and the same name table; a
// new family must be declared above and called here to be bound.
void bind_handler_families(ImporterClass& cls, HandlerNames& names) {
  bind_unknown_handler(cls);
  bind_elementwise_handlers(cls, names);
  bind_conv_handlers(cls, names);
  bind_pooling_handlers(cls, names);
  bind_matmul_handlers(cls, names);
  bind_normalization_handlers(cls, names);
  bind_activation_handlers(cls, names);
  bind_reduce_mean_handler(cls, names);
  bind_pad_handler(cls, names);
  bind_resize_handler(cls, names);
  bind_quantize_handlers(cls, names);
  bind_qlinear_binary_handlers(cls, names);
  bind_qlinear_concat_handler(cls, names);
  bind_gru_handler(cls, names);
  bind_constant_handlers(cls, names);
  bind_identity_expand_handlers(cls, names);
  bind_reshaping_handlers(cls, names);
  bind_transpose_handlers(cls, names);
  bind_concat_handlers(cls, names);
  bind_slicing_handlers(cls, names);
  bind_split_handlers(cls, names);
}

}  // namespace zk::onnx_reader

// pybind11 emits the init function for a module named onnx_reader; Python finds it only when this
// name matches the built extension's file name.
PYBIND11_MODULE(onnx_reader, m) {
  // Runs first, ahead of every import and binding below.
  zk::translate_cast_errors();
  using namespace zk::onnx_reader;
  // Python modules stored as attributes of this module, where Python-side code can reach them by
  // name.
  m.attr("math") = zk::import("math");
  m.attr("np") = zk::import("numpy");
  m.attr("nx") = zk::import("networkx");
  // TensorProto and ModelProto come from onnx's generated protobuf module onnx.onnx_ml_pb2.
  const zk::py::module_ messages = zk::import("onnx.onnx_ml_pb2");
  m.attr("TensorProto") = messages.attr("TensorProto");
  m.attr("ModelProto") = messages.attr("ModelProto");
  bind_tables(m);
  m.attr("ONNXDecodeError") = decode_error();
  // dynamic_attr gives ONNXImporter instances a __dict__, so Python code can set attributes the
  // binding does not declare.
  ImporterClass cls(m, "ONNXImporter", zk::py::dynamic_attr());
  bind_importer(m, cls);
  // The handler families are bound after bind_importer, onto the same class object.
  bind_handler_families(cls, handler_names());
}
