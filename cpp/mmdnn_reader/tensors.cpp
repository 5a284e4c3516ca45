// Tensor and weight helpers: packed IR tensors, recorded output shapes, weight
// constants and the amounts of a pad node.
#include <cstdlib>

#include "core/array.h"
#include "core/errors.h"
#include "core/rank_bound.h"
#include "mmdnn_reader/importer.h"

namespace zk::mmdnn_reader {
namespace {

// numpy's little-endian element type of a packed tensor's type code. 1 is what
// stored files use for float32; 10 is the IR's own DT_FLOAT32, 3 its DT_INT32.
const char* packed_element_type(int64_t code) {
  switch (code) {
    case 1:
    case 10: return "<f4";
    case 3: return "<i4";
    default:
      // Any other code, 0 included, is refused here, before the shape or content is read.
      raise_value_error("Packed tensor of type " + std::to_string(code) +
                        " is not supported: only 1 and 10 (float32) and 3 (int32) are");
  }
}

// The element count `shape` asks for, with at most one -1 worked out from
// `count`; ValueError when the count does not fit.
void check_fits(const Shape& shape, int64_t count) {
  int64_t known = 1;
  int unknown = 0;
  for (int64_t size : shape) {
    if (size == -1) {
      ++unknown;
    } else if (size < 0 || (size != 0 && known > INT64_MAX / size)) {
      unknown = 2;
      break;
    } else {
      known *= size;
    }
  }
  // With one -1 the count must be a nonzero multiple of the known sizes: shape [2, -1, 3] with 12
  // elements gives known 6 and fits, the -1 standing for 2; a 0 size beside a -1 never fits, and a
  // shape without -1 must match the count exactly.
  const bool fits = unknown == 0 ? known == count : unknown == 1 && known != 0 && count % known == 0;
  if (!fits) {
    raise_value_error("Packed tensor holds " + std::to_string(count) + " elements, which do not fit its shape " +
                      py::str(py::cast(shape)).cast<std::string>());
  }
}

}  // namespace

Shape MMdnnImporter::tensor_shape_to_list(const py::handle& shapes) {
  Shape sizes;
  for (const auto& dim : shapes.attr("dim")) sizes.push_back(dim.attr("size").cast<int64_t>());
  return sizes;
}

py::tuple MMdnnImporter::get_numpy_from_tf_tensor(const py::handle& tf_tensor) {
  const char* element = packed_element_type(tf_tensor.attr("dtype").cast<int64_t>());
  const Shape shape = tensor_shape_to_list(tf_tensor.attr("tensor_shape"));
  // A shape with no dimensions is raised as an AssertionError, not a ValueError.
  if (shape.empty()) raise_assertion_error("tf_shape is None!");
  const py::bytes content = tf_tensor.attr("tensor_content");
  const int64_t length = static_cast<int64_t>(py::len(content));
  // Both supported element types are 4 bytes wide, so the byte length must divide by 4 before the
  // element count is worked out.
  if (length % 4 != 0) {
    raise_value_error("Packed tensor holds " + std::to_string(length) +
                      " bytes, not a whole number of 4-byte elements");
  }
  check_fits(shape, length / 4);
  // element[1] is 'f' for "<f4" and 'i' for "<i4", which picks the native scalar type to convert
  // to.
  const py::object type = element[1] == 'f' ? scalar_type("float32") : scalar_type("int32");
  // frombuffer reads the bytes little-endian whatever the host's order, and astype then gives an
  // array of the native type.
  py::object values = np_call("frombuffer", content, py::arg("dtype") = dtype(element)).attr("astype")(type);
  return py::make_tuple(reshape(values, shape), type, py::cast(shape));
}

Shape MMdnnImporter::get_output_shape(const py::handle& dnn_node, size_t shape_idx) {
  const py::object attributes = dnn_node.attr("attr");
  const std::string name = dnn_node.attr("name").cast<std::string>();
  // Checked first, so a node without the attribute raises a KeyError naming the node.
  if (!attributes.contains("_output_shapes")) raise_key_error("IR node " + name + " records no _output_shapes");
  const py::object shapes = attributes[py::str("_output_shapes")].attr("list").attr("shape");
  if (shape_idx >= py::len(shapes)) {
    raise_index_error("IR node " + name + " records no output shape " + std::to_string(shape_idx));
  }
  const py::object shape = shapes[py::int_(shape_idx)];
  // The rank is checked against its bound before any size is read.
  zk::check_rank(py::len(shape.attr("dim")), "IR node " + name);
  Shape sizes = tensor_shape_to_list(shape);
  // Sizes are made positive, so an unknown -1 becomes 1: [-1, 224, 224, 3] gives [1, 224, 224, 3].
  for (int64_t& size : sizes) size = std::llabs(size);
  return sizes;
}

void MMdnnImporter::add_weight(const std::string& weight_name, const py::object& weight_tensor,
                               const std::string& op_node) const {
  // The charge comes before the node is added, so the graph changes only once it returns.
  budget.charge_reference(weight_tensor, "Constant " + weight_name + ", one more use of data that other layers use too,");
  const Shape shape = array_shape(weight_tensor);
  py::dict record;
  record["op"] = "constant";
  record["shape"] = py::cast(shape);
  record["dtype"] = scalar_type("float32");
  record["np_tensor"] = weight_tensor;
  record["output_shape"] = py::cast(shape);
  const Graph import_graph = graph_view();
  import_graph.add_node(weight_name, record);
  // The constant node is added before its edge into op_node.
  import_graph.add_edge(weight_name, op_node);
}

py::tuple MMdnnImporter::get_pad_input(const Record& pad_node) const {
  const py::object head = pad_node["head"];
  const py::object tail = pad_node["tail"];
  const std::string input = pad_node.text("input");
  const Graph import_graph = graph_view();
  // A pad input absent from the graph raises a KeyError holding only the input's name.
  if (!import_graph.has(input)) raise_key_error(input);
  const py::list input_shape = copy_list(import_graph.node(input)["output_shape"]);
  return py::make_tuple(head, tail, input_shape, input);
}

void bind_tensor_helpers(ImporterClass& cls) {
  cls.def_static("get_numpy_from_tf_tensor", &MMdnnImporter::get_numpy_from_tf_tensor, py::arg("tf_tensor"))
      .def_static("tensor_shape_to_list", &MMdnnImporter::tensor_shape_to_list, py::arg("shapes"))
      .def_static("get_output_shape", &MMdnnImporter::get_output_shape, py::arg("dnn_node"), py::arg("shape_idx"))
      .def("add_weight", &MMdnnImporter::add_weight, py::arg("weight_name"), py::arg("weight_tensor"),
           py::arg("op_node"))
      .def("get_pad_input", [](const MMdnnImporter& importer, const py::dict& pad_node) {
        return importer.get_pad_input(Record(pad_node));
      }, py::arg("pad_node"));
}

}  // namespace zk::mmdnn_reader
