#include "importing/subgraph_names.h"

#include <string>

#include "core/errors.h"
#include "core/say.h"

namespace zk::importing {
namespace {

constexpr const char* kTakes =
    "; subgraph_names takes [input names, output names]: two lists of tensor names, [] for a side left whole";

bool is_list_or_tuple(const py::handle& value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }

// Text is a sequence too, of its characters, which would be read as names.
bool is_sequence_of_items(const py::handle& value) {
  return PySequence_Check(value.ptr()) && !PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) &&
         !PyByteArray_Check(value.ptr());
}

py::object names_at(const py::object& subgraph_names, size_t position) {
  const std::string where = "subgraph_names[" + std::to_string(position) + "]";
  py::object names = subgraph_names[py::int_(position)];
  if (!is_list_or_tuple(names)) {
    raise_type_error(where + " is " + type_name(names) + ", not a list of tensor names" + kTakes);
  }
  size_t entry = 0;
  for (const auto& name : names) {
    const std::string at = where + "[" + std::to_string(entry++) + "]";
    if (!PyUnicode_Check(name.ptr())) {
      raise_type_error(at + " is " + type_name(name) + ", not a tensor name (str)" + kTakes);
    }
    if (PyUnicode_AsUTF8AndSize(name.ptr(), nullptr) == nullptr) {
      PyErr_Clear();
      raise_value_error(at + " is " + py::repr(name).cast<std::string>() +
                        ", which holds a lone surrogate: no tensor name does, as a model's names are UTF-8" + kTakes);
    }
  }
  return names;
}

}  // namespace

SubgraphNames requested_subgraph(const py::object& subgraph_names) {
  if (subgraph_names.is_none()) return {py::list(), py::list()};
  if (!is_sequence_of_items(subgraph_names)) {
    raise_type_error("subgraph_names is " + type_name(subgraph_names) + ", not a list" + kTakes);
  }
  const size_t items = py::len(subgraph_names);
  if (items == 0) return {py::list(), py::list()};
  if (items < 2) raise_index_error("subgraph_names holds 1 item, not two" + std::string(kTakes));
  return {names_at(subgraph_names, 0), names_at(subgraph_names, 1)};
}

void say_missing_names(const char* side, const py::handle& requested,
                       const std::function<bool(const py::handle&)>& found) {
  std::string listed;
  for (const auto& name : requested) {
    if (found(name)) continue;
    listed += (listed.empty() ? "" : ", ") + py::repr(name).cast<std::string>();
  }
  if (!listed.empty()) say(std::string("Requested ") + side + " names not in the graph: " + listed);
}

}  // namespace zk::importing
