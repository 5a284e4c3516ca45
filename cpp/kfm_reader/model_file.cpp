/*
 * Holds a model file's bytes, verifies them once with the FlatBuffers verifier plus a layout
 * check, and then serves read-only views of layers and parameter tensors. Lists and texts copied
 * out of the file are counted by an ImportBudget built from the file size, four times the size
 * with a 16 MiB least bound, and restart_charges replaces it for each pass over the layers. Data
 * vectors are not copied: stored_data returns numpy views over the file bytes through StoredData.
 * Scalar parameters are read from whichever of the float32 or int16 vectors holds an element, with
 * float32 taking precedence in first_float and int16 in first_int16.
 */
#include "kfm_reader/model_file.h"

#include <algorithm>
#include <cmath>

#include "core/array.h"
#include "core/errors.h"
#include "core/placed_errors.h"
#include "kfm_reader/table_layout.h"

namespace kfm {
namespace {

// The verifier's own limit; larger buffers cannot be FlatBuffers.
constexpr size_t kMaxBufferSize = FLATBUFFERS_MAX_BUFFER_SIZE;

// A file the writer wrote reads each list and text about once; a file that
// points many tables at one vector reads it again for each.
constexpr int64_t kCopiedTimesFileSize = 4;
// 16 << 20 is 16,777,216 bytes, passed to the budget as its least bound.
constexpr int64_t kLeastCopiedBound = int64_t{16} << 20;

zk::importing::ImportBudget copy_budget(const py::bytes& content) {
  const auto size = static_cast<uint64_t>(PyBytes_GET_SIZE(content.ptr()));
  return zk::importing::ImportBudget(size, kCopiedTimesFileSize, kLeastCopiedBound);
}

// Returns nullptr for any rejection; the constructor turns that into one ValueError.
const fbs::Model* verified_root(const py::bytes& content) {
  const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(content.ptr()));
  const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(content.ptr()));
  if (size >= kMaxBufferSize) return nullptr;
  flatbuffers::Verifier::Options options;
  options.max_size = kMaxBufferSize;
  // Every table starts with a 4-byte offset to its vtable, so a buffer holds
  // at most size / 4 of them: the default cap would refuse large valid files.
  options.max_tables = std::max<size_t>(options.max_tables, size / 4 + 1);
  flatbuffers::Verifier verifier(data, size, options);
  // No identifier demanded: a buffer without "KFMx" still reads.
  if (!verifier.VerifyBuffer<fbs::Model>(nullptr)) return nullptr;
  const auto* root = flatbuffers::GetRoot<fbs::Model>(data);
  // Passing the verifier is not enough: tables_laid_out must also accept the root.
  return tables_laid_out(*root) ? root : nullptr;
}

// Copies element by element through Get, which reads the stored little-endian values; an absent
// vector gives an empty array of T.
template <class T>
py::array copy_array(const flatbuffers::Vector<T>* vector) {
  const size_t size = vector == nullptr ? 0 : vector->size();
  py::array_t<T> array(static_cast<py::ssize_t>(size));
  T* out = array.mutable_data();
  for (size_t i = 0; i < size; ++i) out[i] = vector->Get(static_cast<flatbuffers::uoffset_t>(i));
  return std::move(array);
}

// A float scalar as an integer, cut toward zero; the fallback when it has no integer value.
int truncated_int(float value, int fallback) {
  if (!std::isfinite(value) || std::fabs(value) > float(INT32_MAX) / 2) return fallback;
  return static_cast<int>(value);
}

}  // namespace

// content_ is declared first in the class, so it is already moved in when stored_ and copied_ are
// built from it.
ModelFile::ModelFile(py::bytes content, std::string filename)
    : content_(std::move(content)), filename_(std::move(filename)), stored_(content_), copied_(copy_budget(content_)) {
  root_ = verified_root(content_);
  if (root_ == nullptr) fail("not a valid KFM model file (truncated, corrupted or not a FlatBuffers buffer)");
}

// An absent layers vector reads as a model with no layers.
size_t ModelFile::layer_count() const { return root_->layers() == nullptr ? 0 : root_->layers()->size(); }

// This is the check behind the Python-facing Layers(i): an out-of-range index raises IndexError.
const fbs::Layer& ModelFile::layer(size_t index) const {
  if (index >= layer_count()) zk::raise_index_error("layer index out of range");
  return *root_->layers()->Get(static_cast<flatbuffers::uoffset_t>(index));
}

void ModelFile::fail(const std::string& what) const { zk::raise_value_error(filename_ + ": " + what); }

// The callable supplies the budget's message text, naming the file.
void ModelFile::charge(size_t bytes) const {
  const auto what = [this] { return filename_ + ": the lists and texts its layers read"; };
  copied_.charge_named(static_cast<int64_t>(bytes), what);
}

// A fresh budget from the same bytes replaces the spent one.
void ModelFile::restart_charges() const { copied_ = copy_budget(content_); }

// An absent text reads as "" without any decoding step.
py::str decode(const flatbuffers::String* text, const std::string& what) {
  if (text == nullptr) return py::str("");
  return zk::placed_model_text(text->c_str(), text->size(), what);
}

// decode is called only for its strict UTF-8 check and the error it raises; the result returned is
// the raw bytes as a std::string.
std::string decode_to_string(const flatbuffers::String* text, const std::string& what) {
  decode(text, what);  // the strict check
  return text == nullptr ? std::string() : text->str();
}

// None for an absent text keeps it distinct from an empty one, which gives b"".
py::object raw_bytes(const flatbuffers::String* text) {
  if (text == nullptr) return py::none();
  return py::bytes(text->c_str(), text->size());
}

py::array int_array(const flatbuffers::Vector<int32_t>* vector) { return copy_array(vector); }

py::list int_list(const flatbuffers::Vector<int32_t>* vector) {
  py::list list;
  if (vector == nullptr) return list;
  for (const int32_t value : *vector) list.append(value);
  return list;
}

// Charged on every call; unlike LayerView::name, nothing is cached.
std::string TensorView::name() const {
  if (tensor_ == nullptr) return std::string();
  file_->charge(byte_size(tensor_->name()));
  return decode_to_string(tensor_->name(), "The name of " + what_);
}

const flatbuffers::Vector<int32_t>* TensorView::charged_shape() const {
  if (tensor_ == nullptr) return nullptr;
  file_->charge(byte_size(tensor_->shape()));
  return tensor_->shape();
}

py::list TensorView::shape_list() const { return int_list(charged_shape()); }

py::array TensorView::shape_array() const { return int_array(charged_shape()); }

// An empty float32 vector counts as holding no float.
bool TensorView::has_float() const { return tensor_ != nullptr && has_element(tensor_->data_f32(), 0); }

bool TensorView::has_int16() const { return tensor_ != nullptr && has_element(tensor_->data_i16(), 0); }

// A scalar reads back from whichever of the two vectors the writer chose for it.
double TensorView::first_float(double fallback) const {
  if (has_float()) return static_cast<double>(tensor_->data_f32()->Get(0));
  return has_int16() ? static_cast<double>(tensor_->data_i16()->Get(0)) : fallback;
}

// The reverse of first_float: int16 data is preferred, and a float is truncated by truncated_int.
int TensorView::first_int16(int fallback) const {
  if (has_int16()) return tensor_->data_i16()->Get(0);
  return has_float() ? truncated_int(tensor_->data_f32()->Get(0), fallback) : fallback;
}

// Example: data_f32 [0.2] gives 0.2, only data_i16 [3] gives int 3, and a tensor with neither
// gives 0.0.
py::object TensorView::first_number() const {
  if (has_float() || !has_int16()) return py::float_(first_float(0.0));
  return py::int_(first_int16(0));
}

// A tensor without text, or with an empty text list, gives "".
std::string TensorView::first_text() const {
  if (tensor_ == nullptr || !has_element(tensor_->data_str(), 0)) return std::string();
  const flatbuffers::String* text = tensor_->data_str()->Get(0);
  file_->charge(byte_size(text));
  return decode_to_string(text, "The text of " + what_);
}

py::array TensorView::float_data() const { return copy_array(tensor_ == nullptr ? nullptr : tensor_->data_f32()); }

// The first present vector wins, in the order float32, int8, raw bytes, int16, int32. `owner`
// names the tensor, falling back to "without a name (parameter 0 of layer 3)".
py::array TensorView::stored_data() const {
  const auto owner = [this] {
    const std::string named = name();
    return named.empty() ? "without a name (" + what_ + ")" : named;
  };
  if (tensor_ != nullptr) {
    if (tensor_->data_f32() != nullptr) return file_->view(tensor_->data_f32(), "<f4", owner);
    if (tensor_->data_i8() != nullptr) return file_->view(tensor_->data_i8(), "i1", owner);
    if (tensor_->data_raw() != nullptr) return file_->view(tensor_->data_raw(), "u1", owner);
    if (tensor_->data_i16() != nullptr) return file_->view(tensor_->data_i16(), "<i2", owner);
    if (tensor_->data_i32() != nullptr) return file_->view(tensor_->data_i32(), "<i4", owner);
  }
  // An absent tensor, or one holding none of the five vectors, gives an empty float32 array.
  return copy_array<float>(nullptr);
}

// The decoded name is cached in name_, so each LayerView charges and checks it once; a missing
// name is a ValueError.
const std::string& LayerView::name() const {
  if (name_) return *name_;
  if (layer_->name() == nullptr) file_->fail("layer " + std::to_string(index_) + " has no name");
  file_->charge(byte_size(layer_->name()));
  name_ = decode_to_string(layer_->name(), "The name of layer " + std::to_string(index_));
  return *name_;
}

py::list LayerView::shape_list() const {
  file_->charge(byte_size(layer_->shape()));
  return int_list(layer_->shape());
}

size_t LayerView::input_count() const { return layer_->inputs() == nullptr ? 0 : layer_->inputs()->size(); }

// Example: for a layer with one input, asking for position 1 fails with "has 1 inputs, needs at
// least 2".
uint32_t LayerView::input_index(size_t j) const {
  if (j >= input_count()) {
    file_->fail("layer " + std::to_string(index_) + " (" + name() + ") has " + std::to_string(input_count()) +
                " inputs, needs at least " + std::to_string(j + 1));
  }
  return layer_->inputs()->Get(static_cast<flatbuffers::uoffset_t>(j));
}

size_t LayerView::param_count() const { return layer_->params() == nullptr ? 0 : layer_->params()->size(); }

// A position past the last parameter gives a TensorView over nullptr rather than an error.
TensorView LayerView::param(size_t k) const {
  const fbs::Tensor* tensor =
      k < param_count() ? layer_->params()->Get(static_cast<flatbuffers::uoffset_t>(k)) : nullptr;
  return TensorView(file_, tensor, "parameter " + std::to_string(k) + " of layer " + std::to_string(index_));
}

}  // namespace kfm
