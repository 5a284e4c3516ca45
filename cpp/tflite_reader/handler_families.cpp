// Every family of operator handlers binds its handlers here.
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {

void bind_unary_handlers(ImporterClass& cls, HandlerNames& names);
void bind_binary_handlers(ImporterClass& cls, HandlerNames& names);
void bind_activation_handlers(ImporterClass& cls, HandlerNames& names);
void bind_conv_handlers(ImporterClass& cls, HandlerNames& names);
void bind_pooling_handlers(ImporterClass& cls, HandlerNames& names);
void bind_resize_handlers(ImporterClass& cls, HandlerNames& names);
void bind_dense_handlers(ImporterClass& cls, HandlerNames& names);
void bind_quantize_handlers(ImporterClass& cls, HandlerNames& names);

void bind_handler_families(ImporterClass& cls, HandlerNames& names) {
  bind_unsupported_handlers(cls, names);
  bind_unary_handlers(cls, names);
  bind_binary_handlers(cls, names);
  bind_activation_handlers(cls, names);
  bind_conv_handlers(cls, names);
  bind_pooling_handlers(cls, names);
  bind_resize_handlers(cls, names);
  bind_dense_handlers(cls, names);
  bind_quantize_handlers(cls, names);
}

}  // namespace zk::tflite_reader
