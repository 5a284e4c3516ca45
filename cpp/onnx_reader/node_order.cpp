#include "onnx_reader/node_order.h"

#include <functional>
#include <queue>
#include <string>
#include <unordered_map>

namespace zk::onnx_reader {
namespace {

using Positions = std::vector<size_t>;

// Each tensor's producer: the first node that lists it as an output.
std::unordered_map<std::string, size_t> producers(const NodeList& nodes) {
  std::unordered_map<std::string, size_t> made_by;
  for (size_t position = 0; position < nodes.size(); ++position) {
    for (const std::string& name : nodes.outputs[position]) {
      if (!name.empty()) made_by.emplace(name, position);
    }
  }
  return made_by;
}

}  // namespace

Positions import_order(const NodeList& nodes) {
  const auto made_by = producers(nodes);
  std::vector<Positions> readers(nodes.size());
  Positions waiting_for(nodes.size(), 0);
  for (size_t position = 0; position < nodes.size(); ++position) {
    for (const std::string& input : nodes.inputs[position]) {
      const auto found = made_by.find(input);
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
