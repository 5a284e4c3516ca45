// Every family of operation handlers binds its handlers here.
#include "mmdnn_reader/importer.h"

namespace zk::mmdnn_reader {

// Each family registers its own handler methods; bind_batchnorm_handlers, for one, binds
// import_BatchNorm through a handler table.
void bind_unknown_handler(ImporterClass& cls);
void bind_input_constant_handlers(ImporterClass& cls);
void bind_elementwise_handlers(ImporterClass& cls);
void bind_conv_handlers(ImporterClass& cls);
void bind_pooling_handlers(ImporterClass& cls);
void bind_padding_handlers(ImporterClass& cls);
void bind_batchnorm_handlers(ImporterClass& cls);
void bind_dense_handlers(ImporterClass& cls);
void bind_softmax_identity_handlers(ImporterClass& cls);
void bind_reshaping_handlers(ImporterClass& cls);
void bind_reduction_handlers(ImporterClass& cls);
void bind_concat_pack_handlers(ImporterClass& cls);
void bind_transpose_handlers(ImporterClass& cls);
void bind_slicing_handlers(ImporterClass& cls);
void bind_split_handlers(ImporterClass& cls);
void bind_shape_fill_handlers(ImporterClass& cls);
void bind_gru_handlers(ImporterClass& cls);
void bind_detection_handlers(ImporterClass& cls);

// Registers all eighteen families on one importer class in a single call, one family after another
// in the order listed.
void bind_handler_families(ImporterClass& cls) {
  bind_unknown_handler(cls);
  bind_input_constant_handlers(cls);
  bind_elementwise_handlers(cls);
  bind_conv_handlers(cls);
  bind_pooling_handlers(cls);
  bind_padding_handlers(cls);
  bind_batchnorm_handlers(cls);
  bind_dense_handlers(cls);
  bind_softmax_identity_handlers(cls);
  bind_reshaping_handlers(cls);
  bind_reduction_handlers(cls);
  bind_concat_pack_handlers(cls);
  bind_transpose_handlers(cls);
  bind_slicing_handlers(cls);
  bind_split_handlers(cls);
  bind_shape_fill_handlers(cls);
  bind_gru_handlers(cls);
  bind_detection_handlers(cls);
}

}  // namespace zk::mmdnn_reader
