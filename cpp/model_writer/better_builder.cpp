// BetterBuilder: the FlatBuffers builder that stamps a file identifier.
#include <cstring>

#include "core/errors.h"
#include "model_writer/bindings.h"

namespace zk {
namespace {

py::object finish_with_file_identifier(py::object self, py::object root_table, py::object fid) {
  if (fid.is_none() || py::len(fid) != 4) raise_value_error("fid must be 4 chars");
  py::bytes encoded = PyBytes_Check(fid.ptr()) ? py::bytes(fid) : py::bytes(fid.attr("encode")("utf-8"));
  const std::string identifier = encoded;
  // Four characters beyond ASCII encode longer and would not fill bytes 4 to 7.
  if (identifier.size() != 4) raise_value_error("fid must be 4 chars");
  // Aligned so that the identifier and the root offset after it end on minalign.
  self.attr("Prep")(self.attr("minalign"), 2 * identifier.size());
  const size_t head = self.attr("head").cast<size_t>() - identifier.size();
  py::object bytes = self.attr("Bytes");
  std::memcpy(PyByteArray_AS_STRING(bytes.ptr()) + head, identifier.data(), identifier.size());
  self.attr("head") = py::int_(head);
  return self.attr("Finish")(root_table);
}

}  // namespace

py::object make_better_builder(py::module_& module) {
  py::dict namespace_;
  namespace_["__module__"] = module.attr("__name__");
  namespace_["__doc__"] = "FlatBuffers builder that finishes a buffer with a file identifier.";
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type("BetterBuilder", py::make_tuple(module.attr("Builder")), namespace_);
  cls.attr("FinishWithFileIdentifierx") =
      py::cpp_function(finish_with_file_identifier, py::name("FinishWithFileIdentifierx"), py::is_method(cls),
                       py::arg("root_table"), py::arg("fid"));
  return cls;
}

}  // namespace zk
