/*
 * Records, per tensor name, one sentence on why no node made that tensor. needed_by wraps that
 * reason into the line reported when a node that reads the tensor fails.
 */
#include "importing/not_imported.h"

namespace zk::importing {

void NotImported::note(const std::string& tensor, const std::string& op, const std::string& node, bool has_handler) {
  // emplace keeps the first note for a tensor, and a later note for the same tensor is dropped.
  // For example, note("t", "ADD", "y", false) stores "ADD node y has no handler".
  reasons_.emplace(tensor, op + " node " + node +
                               (has_handler ? " could not convert it (see any warning above)" : " has no handler"));
}

std::string NotImported::why(const std::string& tensor) const {
  const auto found = reasons_.find(tensor);
  return found != reasons_.end() ? found->second : "no node of the model produces it";
}

std::string NotImported::needed_by(const std::string& tensor, const std::string& reader) const {
  return "tensor " + tensor + " was not imported: " + why(tensor) + "; node " + reader + " needs it";
}

}  // namespace zk::importing
