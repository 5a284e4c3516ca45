// A SparseTensorProto as the array it stands for: its values at their indices,
// zeros elsewhere. An index is an offset into the flat tensor or a row of
// coordinates; one outside the tensor, or a count of indices other than the
// values', is refused, as onnxruntime refuses it.
#include <algorithm>

#include "core/array.h"
#include "core/errors.h"
#include "importing/import_budget.h"
#include "importing/shape_math.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

// The flat offset of each index; `listed` holds one offset, or one row of
// coordinates, per value.
Shape offsets_of(const Shape& listed, const Shape& dims, bool coordinates, const std::string& name) {
  const int64_t volume = importing::volume(dims);
  const Shape bounds = coordinates ? dims : Shape{volume};
  Shape offsets;
  offsets.reserve(listed.size() / bounds.size());
  for (size_t row = 0; row < listed.size(); row += bounds.size()) {
    int64_t offset = 0;
    for (size_t d = 0; d < bounds.size(); ++d) {
      const int64_t entry = listed[row + d];
      if (entry < 0 || entry >= bounds[d]) {
        tensor_error(name, "has index " + std::to_string(entry) + " outside its dims " + importing::shape_text(dims));
      }
      offset = offset * bounds[d] + entry;
    }
    offsets.push_back(offset);
  }
  return offsets;
}

}  // namespace

py::array ONNXImporter::sparse_tensor_value(const py::handle& sparse, const std::string& name) const {
  const Shape dims = sparse.attr("dims").cast<Shape>();
  if (std::any_of(dims.begin(), dims.end(), [](int64_t size) { return size < 0; })) {
    tensor_error(name, "has a negative size in its dims " + importing::shape_text(dims));
  }
  if (!folding_budget_.can_fold(dims)) {
    tensor_error(name, "has dims " + importing::shape_text(dims) + ", too large a value to compute");
  }
  const py::array values = tensor_value(sparse.attr("values"), name);
  const py::array indices = tensor_value(sparse.attr("indices"), name);
  const auto count = static_cast<int64_t>(values.size());
  const Shape held = array_shape(indices);
  // A tensor of no dimensions has one offset, 0, and no coordinates.
  const bool coordinates = !dims.empty() && held == Shape{count, static_cast<int64_t>(dims.size())};
  if (held != Shape{count} && !coordinates) {
    tensor_error(name, "has indices of shape " + importing::shape_text(held) + " for " + std::to_string(count) +
                           " values in " + std::to_string(dims.size()) + " dimensions");
  }
  const Shape listed = integer_entries(indices, "The indices of tensor " + name);
  const Shape shape = dims.empty() ? Shape{1} : dims;
  folding_budget_.require(importing::ImportBudget::shape_bytes(shape, values.itemsize()), line_name(name));
  const py::array dense = np_call("zeros", shape, values.attr("dtype"));
  py::object flat = dense.attr("reshape")(-1);
  flat[as_array(py::cast(offsets_of(listed, dims, coordinates, name)), "int64")] = values.attr("reshape")(-1);
  folding_budget_.spend(dense, line_name(name));
  return dense;
}

}  // namespace zk::onnx_reader
