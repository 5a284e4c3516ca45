// Pad: a "pad" node from a constant table of (leading, trailing) rows.
#include <algorithm>

#include "core/errors.h"
#include "mmdnn_reader/frame.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;

void import_Pad(const OpFrame& frame) {
  const auto [input, producer] = frame.producer(0);
  const auto [table_name, table_record] = frame.known_producer(1, "paddings");
  const py::list table = table_record["np_tensor"].attr("tolist")();
  // At least four rows are read, because head and tail are always built from rows 0 to 3, and a
  // higher-rank input needs one row per axis. A rank-3 input still needs 4 rows; a rank-5 input
  // needs 5.
  const size_t rows = std::max<size_t>(4, producer.output_shape().size());
  if (py::len(table) < rows) {
    raise_index_error("Pad " + frame.name() + ": its paddings " + table_name + " hold " +
                      std::to_string(py::len(table)) + " rows; " + std::to_string(rows) + " are read");
  }
  Shape head, tail;
  // Head and tail always hold exactly four entries, whatever the input rank, while "padding" below
  // carries the whole table.
  for (size_t row = 0; row < 4; ++row) {
    const py::object pair = table[py::int_(row)];
    head.push_back(integer_at(pair, 0));
    tail.push_back(integer_at(pair, 1));
  }
  Shape shape = producer.output_shape();
  if (shape.size() != py::len(table)) frame.add(frame.name(), py::dict(), {input, table_name});
  for (size_t axis = 0; axis < shape.size(); ++axis) {
    const py::object pair = table[py::int_(axis)];
    // Each axis grows by its leading plus trailing pad. For example, an extent of 4 padded by (1,
    // 2) becomes 7.
    shape[axis] += integer_at(pair, 0) + integer_at(pair, 1);
  }
  // Padding is filled with the value 0. The node's only edges come from the input and the table.
  frame.add(frame.name(),
            py::dict("op"_a = "pad", "input"_a = input, "padding"_a = table, "head"_a = py::tuple(py::cast(head)),
                     "tail"_a = py::tuple(py::cast(tail)), "value"_a = 0, "output_shape"_a = shape),
            {input, table_name});
}

}  // namespace

void bind_padding_handlers(ImporterClass& cls) { bind_handlers(cls, {{"import_Pad", &import_Pad}}); }

}  // namespace zk::mmdnn_reader
