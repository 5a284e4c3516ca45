// The requested batch size takes the place of an open batch dimension.
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

// Only the batch position: a -1 elsewhere is another open size (or a
// reshape's inferred one), which the batch size would corrupt.
void set_batch_entry(const py::object& values, const py::object& batch) {
  if (py::len(values) == 0) return;
  const py::object first = values[py::int_(0)];
  if (first.equal(py::int_(-1))) values[py::int_(0)] = batch;
}

}  // namespace

void ONNXImporter::set_batch() {
  const Graph nodes = graph();
  for (const std::string& name : nodes.nodes()) {
    const Record data = nodes.node(name);
    set_batch_entry(data["output_shape"], batch);
    for (const char* key : {"begin", "end"}) {
      if (data.has(key)) set_batch_entry(data[key], batch);
    }
  }
}

}  // namespace zk::onnx_reader
