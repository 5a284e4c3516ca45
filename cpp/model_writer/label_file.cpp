// A labels file, read within the bound of what a model's labels may hold.
#include "core/files.h"
#include "model_writer/bindings.h"

namespace zk {
namespace {

// The labels name the classes of the model's output, one a line, and the
// model file holds them all: 16 MiB holds a million labels of 16 characters.
// Each label takes tens of bytes in the list handed to the writer and in the
// file, so the bound keeps them far below a gigabyte.
constexpr uint64_t kMostLabelBytes = uint64_t{16} << 20;

}  // namespace

void bind_label_file(py::module_& module) {
  module.attr("MOST_LABEL_BYTES") = kMostLabelBytes;
  module.def(
      "read_label_file",
      [](const py::object& path) {
        return read_bounded_file(path, kMostLabelBytes, "more than the labels a model file may hold");
      },
      py::arg("path"),
      "The bytes of a labels file (a FIFO read as its writer writes); ValueError naming the path past "
      "MOST_LABEL_BYTES.");
}

}  // namespace zk
