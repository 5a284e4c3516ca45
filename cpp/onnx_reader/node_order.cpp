#include "onnx_reader/node_order.h"

#include <algorithm>
#include <numeric>
#include <queue>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "core/errors.h"
#include "onnx_reader/node_labels.h"

namespace zk::onnx_reader {
namespace {

using Positions = std::vector<size_t>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The run of digits from `at`, without its leading zeros; `at` moves past it.
std::string_view number_at(std::string_view text, size_t& at) {
  const size_t start = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  std::string_view number = text.substr(start, at - start);
  while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
  return number;
}

// -1, 0 or 1 as `a` comes before, with or after `b` when runs of digits
// compare by their value.
int compare_numbered(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      const std::string_view x = number_at(a, i), y = number_at(b, j);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (const int order = x.compare(y)) return order < 0 ? -1 : 1;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
  return 0;
}

std::string first_output(const Names& outputs) {
  const auto named = std::find_if(outputs.begin(), outputs.end(), [](const std::string& name) { return !name.empty(); });
  return named == outputs.end() ? std::string() : *named;
}

// Whether the node at `a` comes before the one at `b` among nodes the edges
// leave unordered: by their first output's name, digits by their value, then
// as text (t01 and t1); nodes of no named output by their operator and
// inputs; then as listed (what a valid model does not repeat).
struct NamedBefore {
  explicit NamedBefore(const NodeList& nodes) : list(nodes) {
    for (const Names& outputs : nodes.outputs) names.push_back(first_output(outputs));
  }
  bool operator()(size_t a, size_t b) const {
    if (const int order = compare_numbered(names[a], names[b])) return order < 0;
    if (names[a] != names[b]) return names[a] < names[b];
    const auto unnamed = [&](size_t at) { return std::tie(list.op_types[at], list.inputs[at]); };
    if (unnamed(a) != unnamed(b)) return unnamed(a) < unnamed(b);
    return a < b;
  }
  const NodeList& list;
  std::vector<std::string> names;
};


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

// The nodes a cycle's output passes through, in the order it flows, before it
// comes back to the node at `on_cycle`: following unplaced producers back from
// a node of the cycle goes round it.
std::vector<size_t> cycle_path(const NodeList& nodes, const std::unordered_map<std::string, size_t>& made_by,
                               const std::vector<bool>& placed, size_t on_cycle) {
  std::vector<size_t> path;
  for (size_t at = unplaced_producer(nodes, made_by, placed, on_cycle); at != on_cycle;
       at = unplaced_producer(nodes, made_by, placed, at)) {
    path.push_back(at);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// " through node a (...)", " through nodes a (...) and b (...)"; a long cycle
// names its first nodes and counts the rest, so that the line stays readable.
std::string through_text(const NodeList& nodes, const std::vector<size_t>& path) {
  constexpr size_t named_at_most = 6;
  if (path.empty()) return "";
  if (path.size() == 1) return " through node " + node_label_with_op(nodes.nodes[path[0]]);
  const size_t named = std::min(path.size(), named_at_most);
  std::string text = " through nodes ";
  for (size_t i = 0; i < named; ++i) {
    if (i > 0) text += i + 1 == path.size() ? " and " : ", ";
    text += node_label_with_op(nodes.nodes[path[i]]);
  }
  if (named < path.size()) text += " and " + std::to_string(path.size() - named) + " more";
  return text;
}

// onnxruntime refuses a graph whose nodes form a cycle; the walk would meet its
// first node with an input not yet made. Named from a node on it, with the
// whole path back to it: following unplaced producers back from a node left
// over reaches the cycle.
[[noreturn]] void refuse_cycle(const NodeList& nodes, const std::unordered_map<std::string, size_t>& made_by,
                               const std::vector<bool>& placed, size_t left_over) {
  std::vector<bool> seen(nodes.size(), false);
  size_t on_cycle = left_over;
  while (!seen[on_cycle]) {
    seen[on_cycle] = true;
    on_cycle = unplaced_producer(nodes, made_by, placed, on_cycle);
  }
  raise_value_error("Node " + node_label_with_op(nodes.nodes[on_cycle]) + " reads its own output" +
                    through_text(nodes, cycle_path(nodes, made_by, placed, on_cycle)) +
                    ": the model's nodes form a cycle");
}

// Each node after the nodes that make its inputs, those the edges leave
// unordered as NamedBefore ranks them.
Positions sorted_order(const NodeList& nodes, const std::unordered_map<std::string, size_t>& made_by) {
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
  const NamedBefore before(nodes);
  // The queue gives its greatest first: the node that comes after is the lesser.
  const auto after = [&](size_t a, size_t b) { return before(b, a); };
  std::priority_queue<size_t, Positions, decltype(after)> ready(after);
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
  // A node left over waits on a cycle; the one named comes first by name, so
  // that every listing of the model names the same cycle.
  Positions left_over;
  for (size_t position = 0; position < nodes.size(); ++position) {
    if (!placed[position]) left_over.push_back(position);
  }
  if (!left_over.empty()) {
    refuse_cycle(nodes, made_by, placed, *std::min_element(left_over.begin(), left_over.end(), before));
  }
  return order;
}

}  // namespace

NodeList canonical_nodes(const py::handle& proto_nodes) {
  const NodeList listed(proto_nodes);
  return listed.picked(sorted_order(listed, listed.producers()));
}

Positions model_ranks(const NodeList& nodes) {
  const auto made_by = nodes.producers();
  for (size_t position = 0; position < nodes.size(); ++position) {
    for (const std::string& input : nodes.inputs[position]) {
      const auto found = made_by.find(input);
      if (found != made_by.end() && nodes.listed[found->second] >= nodes.listed[position]) {
        Positions canonical(nodes.size());
        std::iota(canonical.begin(), canonical.end(), size_t{0});
        return canonical;
      }
    }
  }
  return nodes.listed;
}

}  // namespace zk::onnx_reader
