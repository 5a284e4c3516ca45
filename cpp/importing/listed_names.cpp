/*
 * Keeps the importer's Python list and a map from each name to the set of positions holding it.
 * Each rename writes into the list and moves those positions in the map, so lookups stay constant
 * time.
 */
#include "importing/listed_names.h"

namespace zk::importing {

ListedNames::ListedNames(py::object names) : names_(std::move(names)) {
  size_t position = 0;
  // Duplicate names share one entry with several positions; non-str entries are keyed by their
  // str().
  for (const auto& name : names_) positions_[py::str(name).cast<std::string>()].insert(position++);
}

void ListedNames::rename_first(const std::string& from, const std::string& to) { rename(from, to, false); }

void ListedNames::rename_all(const std::string& from, const std::string& to) { rename(from, to, true); }

void ListedNames::rename(const std::string& from, const std::string& to, bool all) {
  const auto found = positions_.find(from);
  // An absent name, or a rename to the same name, changes nothing.
  if (found == positions_.end() || from == to) return;
  std::set<size_t>& positions = found->second;
  do {
    // The set is ordered, so rename_first always takes the lowest index.
    const size_t position = *positions.begin();
    positions.erase(positions.begin());
    names_[py::int_(position)] = py::str(to);
    positions_[to].insert(position);
  } while (all && !positions.empty());
  if (positions.empty()) positions_.erase(from);
}

}  // namespace zk::importing
