#include "importing/folding_budget.h"

#include <algorithm>

#include "core/array.h"
#include "core/errors.h"
#include "importing/import_budget.h"
#include "importing/known_values.h"

namespace zk::importing {
namespace {

// 128 MiB of float64 values.
constexpr int64_t kLeastElements = int64_t{1} << 24;

}  // namespace

FoldingBudget::FoldingBudget(size_t file_size) {
  const auto size = static_cast<int64_t>(std::min<size_t>(file_size, INT64_MAX / 16));
  total_ = import_bound(file_size);
  most_elements_ = std::clamp(size, kLeastElements, kMostFoldedElements);
}

bool FoldingBudget::can_fold(const Shape& shape) const { return small_enough_to_fold(shape, most_elements_); }

void FoldingBudget::require(int64_t bytes, const std::string& node) const {
  if (fits(bytes)) return;
  raise_value_error("Folding node " + node + " would take the values computed while importing past " +
                    std::to_string(total_) + " bytes; the model computes too much to convert");
}

void FoldingBudget::spend(const py::handle& value, const std::string& node) {
  if (!is_array(value) || !value.attr("base").is_none() || !charged_.insert(node).second) return;
  const auto bytes = value.attr("nbytes").cast<int64_t>();
  require(bytes, node);
  spent_ += bytes;
}

}  // namespace zk::importing
