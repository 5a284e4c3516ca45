#include "onnx_reader/node_order.h"

#include <functional>
#include <queue>
#include <string>
#include <unordered_map>

namespace zk::onnx_reader {
namespace {

using Positions = std::vector<size_t>;

// Each tensor's producer: the first node that lists it as an output.
std::unordered_map<std::string, size_t> producers(const std::vector<py::object>& nodes) {
  std::unordered_map<std::string, size_t> made_by;
  for (size_t position = 0; position < nodes.size(); ++position) {
    for (const auto& output : nodes[position].attr("output")) {
      const auto name = output.cast<std::string>();
      if (!name.empty()) made_by.emplace(name, position);
    }
  }
  return made_by;
}

}  // namespace

Positions import_order(const py::handle& node_list) {
  std::vector<py::object> nodes;
  for (const auto& node : node_list) nodes.push_back(py::reinterpret_borrow<py::object>(node));
  const auto made_by = producers(nodes);
  std::vector<Positions> readers(nodes.size());
  Positions waiting_for(nodes.size(), 0);
  for (size_t position = 0; position < nodes.size(); ++position) {
    for (const auto& input : nodes[position].attr("input")) {
      const auto found = made_by.find(input.cast<std::string>());
      if (found == made_by.end() || found->second == position) continue;
      readers[found->second].push_back(position);
      ++waiting_for[position];
    }
  }
  std::priority_queue<size_t, Positions, std::greater<>> ready;
  for (size_t position = 0; position < nodes.size(); ++position) {
    if (waiting_for[position] == 0) ready.push(position);
  }
  Positions order;
  std::vector<bool> placed(nodes.size(), false);
  while (!ready.empty()) {
    const size_t position = ready.top();
    ready.pop();
    order.push_back(position);
    placed[position] = true;
    for (const size_t reader : readers[position]) {
      if (--waiting_for[reader] == 0) ready.push(reader);
    }
  }
  for (size_t position = 0; position < nodes.size(); ++position) {
    if (!placed[position]) order.push_back(position);
  }
  return order;
}

}  // namespace zk::onnx_reader
