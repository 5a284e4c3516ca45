// Folding computes values in memory while importing. Each value is bounded on
// its own; the budget bounds the memory the values of one import hold together,
// so that many bounded operators in a small file cannot add up to gigabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/graph.h"
#include "core/python.h"
#include "core/record.h"
#include "importing/node_namer.h"

namespace zk::importing {

class FoldingBudget {
 public:
  // The budget grows with the model: folding may turn its stored data into
  // wider numbers (int8 into float32) several times over.
  explicit FoldingBudget(size_t file_size = 0);

  // Whether a value of that shape is small enough to compute at all: the
  // temporaries of quantized folding take tens of bytes an element, so a small
  // file may fold fewer elements at once than a large one.
  bool can_fold(const Shape& shape) const;
  // Whether `bytes` more fit in what is left.
  bool fits(int64_t bytes) const { return bytes <= total_ - spent_; }
  // ValueError naming the node when a value of `bytes` would not fit in what is left.
  void require(int64_t bytes, const std::string& node) const;
  // Takes the memory a node's value holds: the array its data lies in (a view
  // holds its base's), once however many values share it. Data in the bytes of
  // the model's files costs nothing. ValueError naming the node past the budget.
  void spend(const py::handle& value, const std::string& node);
  // The model's stored data: held from the start and bounded as stored data,
  // so a value that shares its memory costs nothing.
  void hold(const py::handle& value);
  // Spends the values of the nodes a handler made or wrote: those added to
  // `graph` since it held `size_before` nodes, in their order, then `outputs`;
  // errors name a node as `named` does.
  void spend_values(const Graph& graph, size_t size_before, const Names& outputs,
                    const NodeNamer& named = own_name);
  // The converted model writes every node's value on its own: a value whose
  // bytes an earlier node's value holds too (an Identity's, a reshape's)
  // spends them again. ValueError naming the node (as `named` does) past the budget.
  void spend_shared(const Graph& graph, const NodeNamer& named = own_name);

 private:
  bool holds(const py::object& holder) const;
  void remember(const py::object& holder);

  int64_t total_;
  int64_t most_elements_;
  int64_t spent_ = 0;
  // Each array taken, by address, with a weak reference that tells it from a
  // later array at the same address.
  std::unordered_map<const PyObject*, py::object> held_;
};

}  // namespace zk::importing
