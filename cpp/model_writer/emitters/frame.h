// The frame every layer emitter shares. Constructing an Emitter writes the
// layer's name string and shape vector; the emitter then writes its parameter
// tensors and operand indices in its own order and closes with a Layer table.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "model_writer/writer.h"

namespace zk {

class Emitter {
 public:
  enum class Naming { alternative, own };

  // Writes the name string (the alternative name when one is given, unless
  // `naming` is own) and the shape vector of `output_shape`.
  explicit Emitter(const LayerCall& call, Naming naming = Naming::alternative);

  const Record& node() const { return call_.node; }
  const FbBuilder& builder() const { return call_.builder; }
  const LayerCall& call() const { return call_; }
  Offset name() const { return name_; }
  Offset shape() const { return shape_; }
  size_t rank() const { return rank_; }

  // Operands: the layer index of the node that `key` names; of every node that
  // the list under `key` names, in list order; or of each key, in key order.
  uint32_t layer_of(const char* key) const;
  std::vector<uint32_t> layers_of_list(const char* key) const;
  std::vector<uint32_t> layers_of(std::initializer_list<const char*> keys) const;
  Offset inputs(const std::vector<uint32_t>& indices) const { return builder().uint32_vector(indices); }

  // Parameter tensors: an integer list in the shape vector, or one value as data.
  Offset list_param(const char* name, const Shape& values) const;
  Offset data_param(const char* name, const py::handle& value) const;
  Offset text_param(const char* name, const std::string& text) const;
  Offset int_param(const char* name, int64_t value) const;
  // The params vector, tensors in the order a reader of the file sees them.
  Offset params(const std::vector<Offset>& tensors) const { return builder().offset_vector(tensors); }
  // With both `head` and `tail`: writes "head" then "tail" and appends them to
  // `params` as tail, head. Without both, writes nothing.
  void add_pads(std::vector<Offset>& params) const;

  // The Layer table through generate_layer; 0 leaves inputs or params out.
  Offset layer(Op op, Offset inputs, Offset params = 0) const;

 private:
  const LayerCall& call_;
  Offset name_;
  Offset shape_;
  size_t rank_;
};

// Integer value of a number as int() gives it: floats are cut toward zero.
int64_t to_int(const py::handle& value);
// A flag that readers store as a boolean: texts count as set only when they read "true".
bool is_set(const py::handle& flag);
// The array that the graph object's tensor_dict holds under the node's name.
py::object stored_array(const LayerCall& call);

struct EmitterEntry {
  const char* op;
  LayerHandler handler;
};
// Binds export_<op> for every entry.
void bind_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names, std::initializer_list<EmitterEntry> entries);

}  // namespace zk
