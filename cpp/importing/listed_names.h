// A list of names the importer holds (its model inputs or outputs), asked of
// every node by the clean-up passes: a lookup table beside the list keeps a
// pass linear in the number of nodes however many of them are listed.
#pragma once

#include <set>
#include <string>
#include <unordered_map>

#include "core/python.h"

namespace zk::importing {

class ListedNames {
 public:
  // `names` is the importer's list; renames are written into it.
  explicit ListedNames(py::object names);

  bool contains(const std::string& name) const { return positions_.count(name) != 0; }
  // The first entry naming `from`, if any, names `to` instead.
  void rename_first(const std::string& from, const std::string& to);
  // Every entry naming `from` names `to` instead.
  void rename_all(const std::string& from, const std::string& to);

 private:
  void rename(const std::string& from, const std::string& to, bool all);

  py::object names_;
  std::unordered_map<std::string, std::set<size_t>> positions_;
};

}  // namespace zk::importing
