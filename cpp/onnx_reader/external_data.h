// Tensor values kept in data files beside an ONNX model. Files are read from
// the model's own folder only; what all tensors read together is bounded by a
// multiple of the model's files' size, since many tensors may name the same
// bytes and each becomes data of its own in a converted model. Tensors naming
// the same bytes share one array while it lives: one the import replaces (a
// transposed filter) is not kept alive for the next tensor.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "core/python.h"

namespace zk::onnx_reader {

// ValueError "Tensor <name> <what>", for a tensor's stored values.
[[noreturn]] void tensor_error(const std::string& name, const std::string& what);

class ExternalData {
 public:
  ExternalData() = default;
  // A model file's real path and size: its folder is where data files may lie,
  // and its size counts towards the bound once, also when a tensor reads it.
  ExternalData(const std::string& model_path, size_t model_size);

  // The values of `tensor` (a TensorProto whose data is external) as a flat,
  // read-only array of `datatype`; ValueError naming the tensor `name`.
  py::array values(const py::handle& tensor, const py::object& datatype, const std::string& name);

  // Counts the sizes of `paths` (data files, each once) towards the bound, so
  // that it holds for the model's files whatever order tensors read them in.
  void count_files(const py::list& paths);

  // The real paths of the data files that `tensors` name inside the model's folder.
  py::list files(const py::iterable& tensors) const;

 private:
  // The real path of `location` when it names a file inside the model's folder.
  std::optional<std::string> resolve(const std::string& location) const;
  // Why `location` gives no data file: nothing is there, or what is there is
  // outside the model's folder or not a file.
  std::string why_unread(const std::string& location) const;

  std::string folder_;
  size_t input_size_ = 0;
  size_t referenced_ = 0;
  std::set<std::string> sized_files_;
  std::map<std::tuple<std::string, int64_t, int64_t, std::string>, py::weakref> read_;
};

}  // namespace zk::onnx_reader
