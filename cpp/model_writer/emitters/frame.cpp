/*
 * Implements the shared Emitter frame and the small conversions that emitters use. Constructing an
 * Emitter writes the name string and then the shape vector, before any parameter tensor. Operand
 * lookups turn node keys into layer indices through layer_index, and each *_param helper writes
 * one named tensor. layer() closes the emitter with generate_layer.
 */
#include "model_writer/emitters/frame.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace zk {

Emitter::Emitter(const LayerCall& call, Naming naming) : call_(call) {
  // With Naming::own the call's name is written as is; otherwise layer_name picks the name.
  name_ = naming == Naming::own ? builder().string(call.name) : layer_name(call);
  const Shape output_shape = node().output_shape();
  rank_ = output_shape.size();
  // The rank is kept so emitters can compare their window lists against it.
  shape_ = shape_vector(builder(), output_shape, call.name);
}

uint32_t Emitter::layer_of(const char* key) const { return layer_index(call_.layers, node()[key]); }

std::vector<uint32_t> Emitter::layers_of_list(const char* key) const {
  std::vector<uint32_t> indices;
  // One index for each name the list holds, in iteration order.
  for (const auto& name : node()[key]) indices.push_back(layer_index(call_.layers, name));
  return indices;
}

std::vector<uint32_t> Emitter::layers_of(std::initializer_list<const char*> keys) const {
  std::vector<uint32_t> indices;
  indices.reserve(keys.size());
  for (const char* key : keys) indices.push_back(layer_of(key));
  return indices;
}

Offset Emitter::list_param(const char* name, const Shape& values) const { return tensor_list(builder(), name, values); }

Offset Emitter::data_param(const char* name, const py::handle& value) const {
  return export_tensor(builder(), name, std::nullopt, value);
}

Offset Emitter::text_param(const char* name, const std::string& text) const {
  return tensor_text(builder(), name, text);
}

Offset Emitter::int_param(const char* name, int64_t value) const { return tensor_int(builder(), name, value); }

void Emitter::add_pads(std::vector<Offset>& params) const {
  // Pads are written only when both keys are present; a node with one of them gets neither.
  if (!node().has("head") || !node().has("tail")) return;
  const Offset head = list_param("head", node().ints("head"));
  const Offset tail = list_param("tail", node().ints("tail"));
  // Tail is appended before head, although head was written to the builder first.
  params.push_back(tail);
  params.push_back(head);
}

Offset Emitter::layer(Op op, Offset inputs, Offset params) const {
  return generate_layer(builder(), node(), op, name_, shape_, inputs, params);
}

int64_t to_int(const py::handle& value) {
  // PyNumber_Long behaves like int(): 2.9 becomes 2 and -2.9 becomes -2. It returns null with a
  // Python error set, which is raised again here.
  py::object number = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
  if (!number) throw py::error_already_set();
  return number.cast<int64_t>();
}

bool is_set(const py::handle& flag) {
  // A value that is not text counts by Python truthiness, so 0, None and empty containers are
  // unset.
  if (!PyUnicode_Check(flag.ptr())) return py::bool_(py::reinterpret_borrow<py::object>(flag));
  std::string text = flag.cast<std::string>();
  // Case is folded so "True" and "TRUE" count as set; "1" or "yes" do not.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text == "true";
}

py::object stored_array(const LayerCall& call) { return call.graph.attr("tensor_dict")[py::str(call.name)]; }

void bind_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names, std::initializer_list<EmitterEntry> entries) {
  for (const auto& entry : entries) {
    bind_layer_handler(cls, names, ("export_" + std::string(entry.op)).c_str(), entry.handler);
  }
}

}  // namespace zk
