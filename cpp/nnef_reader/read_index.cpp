// Which operations of the model read a tensor, indexed once so that asking
// for every operation of a large graph stays linear.
#include <limits>

#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

// Calls `take` with every tensor name in `value` (a name, or lists of them).
template <class Take>
void each_name(const py::handle& value, const Take& take) {
  if (is_text(value)) return take(value.cast<std::string>());
  if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) return;
  for (const auto& item : value) each_name(item, take);
}

const ReadIndex& read_index(const py::object& self) {
  ReadIndex& index = importer_of(self).reads;
  const py::object model = self.attr("graph");
  const py::object operations = model.attr("operations");
  if (index.operations && index.operations.is(operations)) return index;
  index = ReadIndex{operations, {}, {}};
  size_t at = 0;
  for (const auto& operation : operations) {
    index.position.emplace(operation.ptr(), at);
    each_name(copy_list(operation.attr("inputs").attr("values")()),
              [&](const std::string& name) { index.last_read[name] = at; });
    ++at;
  }
  each_name(model.attr("outputs"),
            [&](const std::string& name) { index.last_read[name] = std::numeric_limits<size_t>::max(); });
  return index;
}

}  // namespace

bool read_from(const py::object& self, const py::handle& operation, const std::string& tensor) {
  const ReadIndex& index = read_index(self);
  const auto last = index.last_read.find(tensor);
  if (last == index.last_read.end()) return false;
  // An operation from elsewhere: every operation of the model may be still to come.
  const auto found = index.position.find(operation.ptr());
  return found == index.position.end() || last->second >= found->second;
}

}  // namespace zk::nnef_reader
