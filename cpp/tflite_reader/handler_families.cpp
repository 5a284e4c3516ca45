// Every family of operator handlers binds its handlers here.
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {

// Each binder is declared here rather than through a header; bind_activation_handlers, for one, is
// defined in handlers/activation.cpp.
void bind_unary_handlers(ImporterClass& cls, HandlerNames& names);
void bind_binary_handlers(ImporterClass& cls, HandlerNames& names);
void bind_activation_handlers(ImporterClass& cls, HandlerNames& names);
void bind_conv_handlers(ImporterClass& cls, HandlerNames& names);
void bind_pooling_handlers(ImporterClass& cls, HandlerNames& names);
void bind_resize_handlers(ImporterClass& cls, HandlerNames& names);
void bind_dense_handlers(ImporterClass& cls, HandlerNames& names);
void bind_quantize_handlers(ImporterClass& cls, HandlerNames& names);
void bind_reshaping_handlers(ImporterClass& cls, HandlerNames& names);
void bind_transpose_handlers(ImporterClass& cls, HandlerNames& names);
void bind_concat_handlers(ImporterClass& cls, HandlerNames& names);
void bind_split_handlers(ImporterClass& cls, HandlerNames& names);
void bind_pack_handlers(ImporterClass& cls, HandlerNames& names);
void bind_slicing_handlers(ImporterClass& cls, HandlerNames& names);
void bind_padding_handlers(ImporterClass& cls, HandlerNames& names);
void bind_mean_handlers(ImporterClass& cls, HandlerNames& names);
void bind_shape_fill_handlers(ImporterClass& cls, HandlerNames& names);

// The binders run in this fixed order, each binding its handlers onto cls and passing the same
// HandlerNames along with them.
void bind_handler_families(ImporterClass& cls, HandlerNames& names) {
  // bind_unsupported_handlers has no declaration in this file, so it comes through importer.h, and
  // it is the first to bind.
  bind_unsupported_handlers(cls, names);
  bind_unary_handlers(cls, names);
  bind_binary_handlers(cls, names);
  bind_activation_handlers(cls, names);
  bind_conv_handlers(cls, names);
  bind_pooling_handlers(cls, names);
  bind_resize_handlers(cls, names);
  bind_dense_handlers(cls, names);
  bind_quantize_handlers(cls, names);
  bind_reshaping_handlers(cls, names);
  bind_transpose_handlers(cls, names);
  bind_concat_handlers(cls, names);
  bind_split_handlers(cls, names);
  bind_pack_handlers(cls, names);
  bind_slicing_handlers(cls, names);
  bind_padding_handlers(cls, names);
  bind_mean_handlers(cls, names);
  // Adding a family means declaring its binder above and calling it here; a binder left out binds
  // none of its handlers, and import_operations then sends those operators to import_unknown.
  bind_shape_fill_handlers(cls, names);
}

}  // namespace zk::tflite_reader
