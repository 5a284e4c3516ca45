#include "onnx_reader/node_order.h"

#include <functional>
#include <queue>
#include <string>
#include <unordered_map>

#include "core/errors.h"
#include "onnx_reader/node_labels.h"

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

// The producer of one of `position`'s inputs that is not placed: every node left
// unplaced waits for one.
size_t unplaced_producer(const NodeList& nodes, const std::unordered_map<std::string, size_t>& made_by,
                         const std::vector<bool>& placed, size_t position) {
  for (const std::string& input : nodes.inputs[position]) {
    const auto found = made_by.find(input);
    if (found != made_by.end() && !placed[found->second]) return found->second;
  }
  return position;
}

// onnxruntime refuses a graph whose nodes form a cycle; the walk would meet its
// first node with an input not yet made. Named from a node on it: following
// unplaced producers back from a node left over reaches the cycle.
[[noreturn]] void refuse_cycle(const NodeList& nodes, const std::unordered_map<std::string, size_t>& made_by,
                               const std::vector<bool>& placed, size_t left_over) {
  std::vector<bool> seen(nodes.size(), false);
  size_t on_cycle = left_over;
  while (!seen[on_cycle]) {
    seen[on_cycle] = true;
    on_cycle = unplaced_producer(nodes, made_by, placed, on_cycle);
  }
  const size_t producer = unplaced_producer(nodes, made_by, placed, on_cycle);
  const py::handle node = nodes.nodes[on_cycle];
  const std::string through =
      producer == on_cycle ? "" : " through node " + node_label_with_op(nodes.nodes[producer]);
  raise_value_error("Node " + node_label_with_op(node) + " reads its own output" + through +
                    ": the model's nodes form a cycle");
}

}  // namespace

Positions import_order(const NodeList& nodes) {
  const auto made_by = producers(nodes);
  std::vector<Positions> readers(nodes.size());
  Positions waiting_for(nodes.size(), 0);
  for (size_t position = 0; position < nodes.size(); ++position) {
    for (const std::string& input : nodes.inputs[position]) {
      const auto found = made_by.find(input);
      if (found == made_by.end()) continue;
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
    if (!placed[position]) refuse_cycle(nodes, made_by, placed, position);
  }
  return order;
}

}  // namespace zk::onnx_reader
