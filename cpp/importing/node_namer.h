// How a reader's lines name an import-graph node: a reader whose nodes stand
// for model nodes of other names passes its own; by default a node's own name.
#pragma once

#include <functional>
#include <string>

namespace zk::importing {

using NodeNamer = std::function<std::string(const std::string& node)>;

inline std::string own_name(const std::string& node) { return node; }

}  // namespace zk::importing
