// Why a tensor the model names has no node: the operation that was to make it,
// and whether the reader has a handler for it. Every reader words the failures
// of what needed such a tensor alike.
#pragma once

#include <string>
#include <unordered_map>

namespace zk::importing {

class NotImported {
 public:
  // Notes that the `op` node `node` did not make `tensor`; `has_handler` tells
  // a handler that gave up (and warned) from an operation the reader lacks.
  void note(const std::string& tensor, const std::string& op, const std::string& node, bool has_handler);
  // The noted reason, or that no node of the model produces the tensor.
  std::string why(const std::string& tensor) const;
  // The note for a node that reads `tensor`: what did not make it and who needs
  // it (`reader`: the node with its operation, "y (ADD)").
  std::string needed_by(const std::string& tensor, const std::string& reader) const;

 private:
  std::unordered_map<std::string, std::string> reasons_;
};

}  // namespace zk::importing
