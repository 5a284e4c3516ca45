// A KFM model file held in memory, verified once, and read-only views of its
// tables. Every read after verification is bounds-checked: a model file is
// outside input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/python.h"
#include "importing/import_budget.h"
#include "importing/stored_data.h"
#include "kfm_generated.h"

namespace kfm {

namespace py = zk::py;
namespace fbs = zorvane::kfmx;

// The file's bytes and their verified root table.
class ModelFile {
 public:
  // Raises ValueError naming `filename` when `content` is not a well-formed model buffer.
  ModelFile(py::bytes content, std::string filename);
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  const fbs::Model& root() const { return *root_; }
  const std::string& filename() const { return filename_; }
  size_t layer_count() const;
  const fbs::Layer& layer(size_t index) const;

  // ValueError "<filename>: <what>".
  [[noreturn]] void fail(const std::string& what) const;
  // Counts `bytes` of lists and texts copied out of the file; fails past a
  // multiple of the file's size. FlatBuffers lets many tables point at one
  // vector, and each table read makes a copy of its own.
  void charge(size_t bytes) const;
  // Starts the count again: each reading of the layers has the whole bound.
  void restart_charges() const;

  // A data vector of the file as a read-only numpy array over its bytes.
  template <class T>
  py::array view(const flatbuffers::Vector<T>* vector, const char* dtype,
                 const std::function<std::string()>& owner) const {
    return stored_.view(vector->data(), vector->size(), py::dtype(dtype), owner);
  }

 private:
  py::bytes content_;
  std::string filename_;
  // Views count the bytes they refer to; reading stays a const operation.
  mutable zk::importing::StoredData stored_;
  mutable zk::importing::ImportBudget copied_;
  const fbs::Model* root_ = nullptr;
};

using ModelFilePtr = std::shared_ptr<const ModelFile>;

// Whether a vector is present and holds an element at position `j`.
template <class T>
bool has_element(const flatbuffers::Vector<T>* vector, size_t j) {
  return vector != nullptr && j < vector->size();
}

// Text decoded strictly as UTF-8 (UnicodeDecodeError with a note naming `what`
// otherwise); absent text reads as "".
py::str decode(const flatbuffers::String* text, const std::string& what);
std::string decode_to_string(const flatbuffers::String* text, const std::string& what);
// Raw bytes of a string, or None when absent.
py::object raw_bytes(const flatbuffers::String* text);

// A copy of an int32 vector as a one-dimensional numpy array (empty when absent).
py::array int_array(const flatbuffers::Vector<int32_t>* vector);
py::list int_list(const flatbuffers::Vector<int32_t>* vector);

// The byte size of a vector or text, 0 when absent.
template <class T>
size_t byte_size(const flatbuffers::Vector<T>* vector) {
  return vector == nullptr ? 0 : vector->size() * sizeof(T);
}

// One parameter tensor. A missing parameter (a position past the layer's last)
// is an empty tensor: no name, no shape, no data.
class TensorView {
 public:
  // `what` says where the tensor stands ("parameter 0 of layer 3"), for messages.
  TensorView(ModelFilePtr file, const fbs::Tensor* tensor, std::string what)
      : file_(std::move(file)), tensor_(tensor), what_(std::move(what)) {}

  std::string name() const;
  py::list shape_list() const;
  py::array shape_array() const;
  // Element 0 of the float32 or the int16 data, whichever the tensor holds (the
  // float cut toward zero for an integer), or the fallback when it holds neither.
  double first_float(double fallback) const;
  int first_int16(int fallback) const;
  std::string first_text() const;
  // The scalar as the writer stored it: int16 data for an integer, float32
  // data for a float; 0.0 when the tensor holds neither.
  py::object first_number() const;
  bool has_float() const;
  bool has_int16() const;
  // The float32 data (empty when the tensor holds none).
  py::array float_data() const;
  // The data vector the tensor holds, as a one-dimensional numpy array of its
  // stored element type (float32 when it holds none).
  py::array stored_data() const;

  const fbs::Tensor* table() const { return tensor_; }
  const ModelFilePtr& file() const { return file_; }

 private:
  // The shape vector, its bytes charged to the file.
  const flatbuffers::Vector<int32_t>* charged_shape() const;

  ModelFilePtr file_;
  const fbs::Tensor* tensor_;
  std::string what_;
};

// One layer and its position in the model's layer vector.
class LayerView {
 public:
  LayerView(ModelFilePtr file, size_t index) : file_(std::move(file)), index_(index), layer_(&file_->layer(index)) {}

  size_t index() const { return index_; }
  const fbs::Layer& table() const { return *layer_; }
  const ModelFile& file() const { return *file_; }
  const ModelFilePtr& file_ptr() const { return file_; }

  int type_code() const { return static_cast<int>(layer_->type()); }
  // The node name: the layer's name decoded as UTF-8 (once); a layer without a name is a ValueError.
  const std::string& name() const;
  py::list shape_list() const;
  size_t input_count() const;
  // The layer index held at input position `j`; a ValueError when the layer has fewer inputs.
  uint32_t input_index(size_t j) const;
  size_t param_count() const;
  TensorView param(size_t k) const;

 private:
  ModelFilePtr file_;
  size_t index_;
  const fbs::Layer* layer_;
  mutable std::optional<std::string> name_;
};

}  // namespace kfm
