// Every family of operator handlers binds its handlers here.
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {

void bind_handler_families(ImporterClass& cls, HandlerNames& names) {
  bind_unsupported_handlers(cls, names);
}

}  // namespace zk::tflite_reader
