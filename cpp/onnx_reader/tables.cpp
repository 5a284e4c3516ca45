// The module table onnx_type_map, built once when the module is imported, and
// the element types a KFM model cannot hold.
#include <algorithm>
#include <cctype>

#include "core/array.h"
#include "core/errors.h"
#include "core/placed_errors.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

// Built at import and kept for the interpreter's lifetime.
py::dict* type_map = nullptr;

py::dict build_type_map() {
  static const std::pair<const char*, const char*> entries[] = {
      {"FLOAT", "float32"},  {"UINT8", "uint8"},         {"INT8", "int8"},       {"UINT16", "uint16"},
      {"INT16", "int16"},    {"INT32", "int32"},         {"INT64", "int64"},     {"BOOL", "bool"},
      {"FLOAT16", "float16"}, {"DOUBLE", "float64"},     {"COMPLEX64", "complex64"},
      {"COMPLEX128", "complex128"}, {"UINT32", "uint32"}, {"UINT64", "uint64"},  {"STRING", "object"}};
  const py::object tensor_proto = import("onnx.onnx_ml_pb2").attr("TensorProto");
  py::dict table;
  for (const auto& [member, type] : entries) {
    table[py::int_(tensor_proto.attr(member).cast<int>())] = dtype(type);
  }
  return table;
}

}  // namespace

const py::dict& onnx_type_map() { return *type_map; }

namespace {

// What a refused code says of its owner: the TensorProto member name of the
// code, or the code itself when it has none (protobuf's table wraps a code past
// 32 bits: 2^40 finds UNDEFINED); 0 declares no type.
std::string type_words(const py::object& code) {
  const std::string number = py::str(code);
  if (code.equal(py::int_(0))) return "declares no element type (its code is 0)";
  const py::object names = import("onnx.onnx_ml_pb2").attr("TensorProto").attr("DataType").attr("DESCRIPTOR").attr("values_by_number");
  if (!names.contains(code) || !code.equal(names[code].attr("number"))) return "has element type code " + number;
  return "has element type " + names[code].attr("name").cast<std::string>();
}

}  // namespace

py::object element_type(const py::handle& code, const std::string& owner) {
  const py::object key = py::int_(py::reinterpret_borrow<py::object>(code));
  if (!type_map->contains(key)) {
    raise_placed_key_error(key, owner + " " + type_words(key) + ", which a KFM model cannot hold");
  }
  return (*type_map)[key];
}

void refuse_complex_inputs(const Graph& nodes, const py::handle& onnx_node, size_t position) {
  for (const auto& input : onnx_node.attr("input")) {
    const std::string name = py::str(input);
    if (name.empty() || !nodes.has(name) || !nodes.node(name).has("datatype")) continue;
    std::string type = dtype_name(nodes.node(name)["datatype"]);
    if (type.rfind("complex", 0) != 0) continue;
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
    raise_placed_key_error(py::str(name), "tensor " + name + ", read by " + described_node(onnx_node, position) +
                                              ", has element type " + type + ", which a KFM model cannot hold");
  }
}

std::string type_text(const py::handle& datatype) {
  const std::string name = py::str(datatype);
  return name == "object" ? "string" : name;
}

void refuse_object_data(const py::handle& datatype, const std::string& node) {
  if (dtype_name(datatype) != "object") return;
  raise_value_error((node.empty() ? std::string("A node without a name") : "Node " + node) +
                    " holds string data, which a KFM file cannot store");
}

void bind_tables(py::module_& m) {
  type_map = new py::dict(build_type_map());
  m.attr("onnx_type_map") = *type_map;
}

}  // namespace zk::onnx_reader
