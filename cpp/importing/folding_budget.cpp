/*
 * Bounds the bytes that arrays computed while importing hold, against a total that import_bound
 * derives from the file size. Each value is traced through its view bases to the array that owns
 * its memory. Each owning array is charged once and remembered by address with a weak reference;
 * hold remembers stored data without charging it. spend_values charges the nodes a handler just
 * made, and spend_shared charges again each value whose memory an earlier node's value already
 * holds.
 */
#include "importing/folding_budget.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/array.h"
#include "core/errors.h"
#include "importing/import_budget.h"
#include "importing/known_values.h"

namespace zk::importing {
namespace {

// 128 MiB of float64 values.
constexpr int64_t kLeastElements = int64_t{1} << 24;

// The object at the end of a value's views.
py::object memory_of(const py::handle& value) {
  py::object memory = py::reinterpret_borrow<py::object>(value);
  // Follows base until there is none: a reshape of a slice of array A ends at A, and a value
  // without a base is its own memory.
  for (py::object base = py::getattr(memory, "base", py::none()); !base.is_none();
       base = py::getattr(memory, "base", py::none())) {
    memory = base;
  }
  return memory;
}

// The array whose memory `value` lies in; none where that memory is not an
// array's (the bytes of a file the import read).
std::optional<py::object> data_holder(const py::handle& value) {
  if (!is_array(value)) return std::nullopt;
  py::object memory = memory_of(value);
  // An array over the bytes of a file has a non-array base, so its data is never charged.
  if (!is_array(memory)) return std::nullopt;
  return memory;
}

}  // namespace

FoldingBudget::FoldingBudget(size_t file_size) {
  // The size is capped before the cast so it stays in int64. The element limit is the file size
  // clamped to at least 2^24 and at most kMostFoldedElements, so a small file may still fold 2^24
  // elements.
  const auto size = static_cast<int64_t>(std::min<size_t>(file_size, INT64_MAX / 16));
  total_ = import_bound(file_size);
  most_elements_ = std::clamp(size, kLeastElements, kMostFoldedElements);
}

bool FoldingBudget::can_fold(const Shape& shape) const { return small_enough_to_fold(shape, most_elements_); }

void FoldingBudget::require(int64_t bytes, const std::string& node) const {
  if (fits(bytes)) return;
  raise_value_error("Folding node " + node + " would take the memory that values computed while importing hold past " +
                    std::to_string(total_) + " bytes; the model computes too much to convert");
}

bool FoldingBudget::holds(const py::object& holder) const {
  const auto known = held_.find(holder.ptr());
  // An address alone could match a new array after a remembered one was freed; the weak reference
  // then no longer gives that object, so the new array is charged.
  return known != held_.end() && known->second().is(holder);
}

void FoldingBudget::remember(const py::object& holder) { held_[holder.ptr()] = py::weakref(holder); }

void FoldingBudget::spend(const py::handle& value, const std::string& node) {
  const std::optional<py::object> holder = data_holder(value);
  // Memory that is not an array's, or an array already remembered, costs nothing.
  if (!holder || holds(*holder)) return;
  const auto bytes = holder->attr("nbytes").cast<int64_t>();
  // require runs before spent_ grows, so a refused value leaves the budget unchanged.
  require(bytes, node);
  spent_ += bytes;
  remember(*holder);
}

void FoldingBudget::hold(const py::handle& value) {
  if (const std::optional<py::object> holder = data_holder(value)) remember(*holder);
}

void FoldingBudget::spend_values(const Graph& graph, size_t size_before, const Names& outputs,
                                 const NodeNamer& named) {
  const size_t size = graph.size();
  // When the graph did not grow, no new nodes are taken and only `outputs` are charged. A name in
  // both lists pays once, since its holder is then remembered.
  Names names = graph.newest(size > size_before ? size - size_before : 0);
  names.insert(names.end(), outputs.begin(), outputs.end());
  for (const auto& name : names) {
    if (!graph.has(name)) continue;
    const Record node = graph.node(name);
    if (node.has("np_tensor")) spend(node["np_tensor"], named(name));
  }
}

void FoldingBudget::spend_shared(const Graph& graph, const NodeNamer& named) {
  std::unordered_set<std::string> written;
  for (const auto& name : graph.nodes()) {
    const Record node = graph.node(name);
    if (!node.has("np_tensor") || !is_array(node["np_tensor"])) continue;
    const py::object value = node["np_tensor"];
    // The first node with a given memory key is free. Each later node sharing it pays its own
    // nbytes: three nodes sharing 400 bytes spend 800.
    if (written.insert(memory_key(value)).second) continue;
    const auto bytes = value.attr("nbytes").cast<int64_t>();
    if (!fits(bytes)) {
      raise_value_error("Node " + named(name) +
                        " shares its value with another node and is written again; that would take "
                        "the values computed while importing past " + std::to_string(total_) +
                        " bytes: the model shares its values too often to convert");
    }
    spent_ += bytes;
  }
}

}  // namespace zk::importing
