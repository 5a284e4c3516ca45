/*
 * Maps made node names to the names lines should show, and rewrites a raised error so its text
 * says them. add registers a name both for lookup and for text replacement, while show registers
 * it for lookup only. say_in replaces the made names in the error's args, message and notes.
 */
#include "importing/shown_names.h"

#include <algorithm>

namespace zk::importing {

void ShownNames::add(const std::string& node, const std::string& shown) {
  names_.emplace_back(node, shown);
  shown_.emplace(node, shown);
  // The new name may be longer than the ones already held, so the list is sorted again before the
  // next rewrite.
  ordered_ = false;
}

void ShownNames::show(const std::string& node, const std::string& shown) { shown_.emplace(node, shown); }

const std::string& ShownNames::of(const std::string& node) const {
  const auto found = shown_.find(node);
  // An unknown name comes back as the caller's own string, so the returned reference lives only as
  // long as that string.
  return found == shown_.end() ? node : found->second;
}

py::object ShownNames::said(const py::handle& value) const {
  // Values that are not strings, such as numbers, pass through unchanged.
  if (!PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  // A made name may begin another ("t_zq_dup1" and "t_zq_dup12"): the longer goes
  // first. Sorted once, when a line first needs it, not at every name added.
  if (!ordered_) {
    std::stable_sort(names_.begin(), names_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    ordered_ = true;
  }
  py::object text = py::reinterpret_borrow<py::object>(value);
  // Longer names are replaced first, so "t_zq_dup12" is not left with a stray "2" by a replacement
  // of "t_zq_dup1". stable_sort keeps names of equal length in the order they were added.
  for (const auto& [node, shown] : names_) text = text.attr("replace")(py::str(node), py::str(shown));
  return text;
}

void ShownNames::say_in(py::error_already_set& error) const {
  // With no made names, the error is left exactly as it was raised.
  if (names_.empty()) return;
  const py::object value = error.value();
  py::list args;
  for (const auto& arg : value.attr("args")) args.append(said(arg));
  value.attr("args") = py::tuple(args);
  if (py::hasattr(value, "message")) value.attr("message") = said(value.attr("message"));
  // Exceptions that never received a note have no __notes__, and stop here.
  if (!py::hasattr(value, "__notes__")) return;
  py::list notes;
  for (const auto& note : value.attr("__notes__")) notes.append(said(note));
  value.attr("__notes__") = notes;
}

}  // namespace zk::importing
