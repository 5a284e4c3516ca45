// Construction: loading and verifying the model, the operator-code table and
// the tensors' node names.
#include "tflite_reader/importer.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/errors.h"
#include "core/placed_errors.h"
#include "core/escape.h"
#include "core/files.h"
#include "core/place_notes.h"
#include "core/say.h"
#include "core/rank_bound.h"
#include "importing/subgraph_names.h"
#include "tflite_reader/messages.h"

namespace zk::tflite_reader {
namespace {

// Checks the text is valid UTF-8 the way Python decodes it (UnicodeDecodeError otherwise).
std::string utf8(const flatbuffers::String& text, const std::string& what) {
  return model_text(text.c_str(), text.size(), what).cast<std::string>();
}

void check_index(int64_t index, size_t count, const std::string& what) {
  if (index < 0 || static_cast<uint64_t>(index) >= count) {
    raise_value_error(what + " " + std::to_string(index) + " is out of range (the model has " +
                      std::to_string(count) + ")");
  }
}

}  // namespace

TFLiteImporter::TFLiteImporter(const py::object& input_model, py::object input_format_, py::object batch_,
                               const py::object& subgraph_names) {
  load(input_model);
  if (length(model_->subgraphs()) > 1) say(messages::multiple_subgraphs);
  subgraph_ = model_->subgraphs()->Get(0);
  check_indices();
  nxgraph = Graph::create().object();
  import_nxgraph = Graph::create().object();
  input_format = std::move(input_format_);
  batch = std::move(batch_);
  gen_opcode_dict();
  name_tensors();
  check_ranks();
  importing::SubgraphNames requested = importing::requested_subgraph(subgraph_names);
  trim_input_names = std::move(requested.inputs);
  trim_output_names = std::move(requested.outputs);
  calc_warning_message = py::str(messages::calc_warning);
  fuse_act_warning_message = py::str(messages::fuse_act_warning);
  calc_not_implemented_message = py::str(messages::calc_not_implemented);
  op_not_supported_message = py::str(messages::op_not_supported);
}

// A path (text or an os.PathLike) is read whole; any buffer is taken as the
// model's bytes. A file that holds no TFLite model is refused naming the file.
void TFLiteImporter::load(const py::object& input_model) {
  if (is_text_or_path_like(input_model)) {
    const py::str path = given_path(input_model);
    source_ = path_bytes(path);
    const py::bytes bytes = read_binary_file(path);
    placed([&] { open_model(bytes); }, [&] { return reading_file(path); });
    return;
  }
  py::bytes bytes;
  if (PyBytes_CheckExact(input_model.ptr())) {
    bytes = py::reinterpret_borrow<py::bytes>(input_model);
  } else if (PyObject_CheckBuffer(input_model.ptr())) {
    bytes = py::reinterpret_steal<py::bytes>(PyBytes_FromObject(input_model.ptr()));
    if (!bytes) throw py::error_already_set();
  } else {
    refuse_model_argument(input_model);
  }
  open_model(bytes);
}

// The bytes are kept immutable for the importer's lifetime and verified once.
void TFLiteImporter::open_model(const py::bytes& bytes) {
  tflite_model = bytes;
  const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes.ptr()));
  const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()));
  flatbuffers::Verifier verifier(data, size);
  if (size < sizeof(flatbuffers::uoffset_t) || !verifier.VerifyBuffer<tflite::Model>(nullptr)) {
    raise_value_error("The model is not a valid TFLite flatbuffer (" + std::to_string(size) + " bytes)");
  }
  model_bytes_ = bytes;
  stored_data_ = importing::StoredData(bytes);
  folding_budget_ = importing::FoldingBudget(size);
  model_ = tflite::GetModel(data);
  if (length(model_->subgraphs()) == 0) raise_value_error("The TFLite model has no subgraph");
}

// Every index the import follows, checked once, so a bad file stops here with
// a clear message instead of reading outside a table.
void TFLiteImporter::check_indices() const {
  const size_t tensors = length(subgraph_->tensors());
  const size_t buffers = length(model_->buffers());
  const size_t opcodes = length(model_->operator_codes());
  check_listed_tensors();
  for (size_t i = 0; i < tensors; ++i) {
    const auto* tensor = subgraph_->tensors()->Get(i);
    const uint32_t buffer = tensor->buffer();
    if (buffer != 0 || buffers != 0) check_index(buffer, buffers, "Buffer index of tensor " + std::to_string(i));
  }
  for (const auto* list : {subgraph_->inputs(), subgraph_->outputs()}) {
    for (size_t i = 0; i < length(list); ++i) check_index(list->Get(i), tensors, "Subgraph tensor index");
  }
  for (size_t op = 0; op < length(subgraph_->operators()); ++op) {
    const auto* table = subgraph_->operators()->Get(op);
    const std::string where = "operator " + std::to_string(op);
    check_index(table->opcode_index(), opcodes, "Operator code index of " + where);
    for (size_t i = 0; i < length(table->inputs()); ++i) {
      if (table->inputs()->Get(i) != -1) check_index(table->inputs()->Get(i), tensors, "Input tensor index of " + where);
    }
    for (size_t i = 0; i < length(table->outputs()); ++i) {
      check_index(table->outputs()->Get(i), tensors, "Output tensor index of " + where);
    }
  }
}

// Operators may share one table in the file, so the tensors they list are not
// bounded by the file's size; the import walks these lists several times.
// Each operator's outputs also get their quantization copied, so the scales
// those tensors carry are bounded the same way.
void TFLiteImporter::check_listed_tensors() const {
  constexpr size_t kMaxListed = size_t{1} << 24;
  constexpr size_t kMaxScales = size_t{1} << 26;
  const auto* tensors = subgraph_->tensors();
  size_t listed = 0, scales = 0;
  for (size_t op = 0; op < length(subgraph_->operators()); ++op) {
    const auto* table = subgraph_->operators()->Get(op);
    listed += length(table->inputs()) + length(table->outputs());
    for (size_t i = 0; i < length(table->outputs()); ++i) {
      const int32_t index = table->outputs()->Get(i);
      if (index < 0 || static_cast<size_t>(index) >= length(tensors)) continue;
      const auto* quantization = tensors->Get(index)->quantization();
      if (quantization != nullptr) scales += length(quantization->scale());
    }
    if (listed > kMaxListed || scales > kMaxScales) {
      raise_value_error("The operators list more than " + std::to_string(kMaxListed) + " tensors or " +
                        std::to_string(kMaxScales) + " quantization scales (at operator " + std::to_string(op) + ")");
    }
  }
}

// Older files carry the code in deprecated_builtin_code only, newer ones put
// 127 there for codes above it: the larger of the two fields is the code.
void TFLiteImporter::gen_opcode_dict() {
  opcode_names_.clear();
  const auto* codes = model_->operator_codes();
  for (size_t i = 0; i < length(codes); ++i) {
    const auto* code = codes->Get(i);
    const int32_t value = std::max<int32_t>(code->deprecated_builtin_code(), static_cast<int32_t>(code->builtin_code()));
    const std::string name = tflite::EnumNameBuiltinOperator(static_cast<tflite::BuiltinOperator>(value));
    if (name.empty()) {
      raise_placed_key_error(py::int_(value), "operator code " + std::to_string(value) + " (operator code entry " +
                                           std::to_string(i) + ") has no BuiltinOperator name in the schema this "
                                           "reader knows: the model needs a newer converter");
    }
    opcode_names_.push_back(name);
    opcode_dict[py::int_(i)] = py::str(name);
  }
}

// Node names are the stored names; a tensor stored without one is named after
// its index, and a name that an earlier tensor already bears gets a suffix, so
// two tensors never merge into one node. Lines say a tensor of a repeated name
// with its index, and one without a name by its index.
// Tensors may share one shape vector in the file, and every operator that reads
// a tensor copies its shape.
void TFLiteImporter::check_ranks() const {
  for (size_t i = 0; i < tensor_names_.size(); ++i) {
    zk::check_rank(length(subgraph_->tensors()->Get(i)->shape()), "Tensor " + shown_name(tensor_names_[i]));
  }
}

void TFLiteImporter::name_tensors() {
  std::unordered_set<std::string> taken;
  std::unordered_map<std::string, size_t> first_holder;
  const size_t count = tensor_count();
  tensor_names_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const auto* name = subgraph_->tensors()->Get(i)->name();
    const std::string index = std::to_string(i);
    const bool unnamed = name == nullptr || name->size() == 0;
    const std::string stored = unnamed ? "" : utf8(*name, "The name of tensor " + index);
    std::string unique = unnamed ? "tensor_zq_" + index : stored;
    while (!taken.insert(unique).second) unique += "_zq_dup" + index;
    if (unique != stored) shown_names_.add(unique, unnamed ? "#" + index : stored + " (tensor " + index + ")");
    const auto first = first_holder.emplace(stored, i).first->second;
    if (!unnamed && first != i) shown_names_.show(stored, stored + " (tensor " + std::to_string(first) + ")");
    tensor_names_.push_back(std::move(unique));
  }
}

}  // namespace zk::tflite_reader
