// A reader moved from one operand to another: the keys that name it, and the edge.
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {

// Rewrites each attribute of the reader's record, except "op", that names `from` to name `to`
// instead. This covers a plain string or a string item inside a list. Entries naming other tensors
// are left alone.
void rename_operand(const Record& reader, const std::string& from, const std::string& to) {
  for (const auto& item : reader.dict()) {
    const std::string key = py::str(item.first).cast<std::string>();
    if (key == "op") continue;
    if (is_text(item.second) && item.second.cast<std::string>() == from) {
      reader.set(key.c_str(), py::str(to));
    } else if (py::isinstance<py::list>(item.second)) {
      // The cast borrows the record's own list object, so items replaced here change the record
      // directly and need no `set` call.
      py::list list = item.second.cast<py::list>();
      for (size_t i = 0; i < py::len(list); ++i) {
        if (is_text(list[i]) && list[i].cast<std::string>() == from) list[i] = py::str(to);
      }
    }
  }
}

// The reader's keys are rewritten first, then its edge moves from `from` to `to`. This keeps the
// graph's edges and the names stored in the record in agreement.
void move_reader(const Graph& graph, const std::string& reader, const std::string& from, const std::string& to) {
  rename_operand(graph.node(reader), from, to);
  graph.remove_edge(from, reader);
  graph.add_edge(to, reader);
}

}  // namespace zk::nnef_reader
