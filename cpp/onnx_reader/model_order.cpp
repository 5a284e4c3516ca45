// The file's layers follow the model's order where the graph leaves them
// unordered: the walk read the nodes in canonical order, and its nodes take
// the model's order here, at the end, so that no step before sees it.
#include <algorithm>
#include <utility>

#include "onnx_reader/importer.h"
#include "onnx_reader/node_order.h"

namespace zk::onnx_reader {

void ONNXImporter::restore_model_order() const {
  const Graph nodes = graph();
  const std::vector<size_t> rank = model_ranks(node_list());
  // The walk went in the model's order already: the graph is as it gives it.
  if (std::is_sorted(rank.begin(), rank.end())) return;
  Names order = nodes.nodes();
  // The places the walk's nodes hold, refilled with them in the model's order;
  // the nodes one model node made keep their own order.
  std::vector<size_t> places;
  std::vector<std::pair<size_t, std::string>> made;
  for (size_t place = 0; place < order.size(); ++place) {
    const auto found = made_at_.find(order[place]);
    if (found == made_at_.end()) continue;
    places.push_back(place);
    made.emplace_back(rank[found->second], order[place]);
  }
  std::stable_sort(made.begin(), made.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < places.size(); ++i) order[places[i]] = made[i].second;
  nodes.reinsert(order);
}

}  // namespace zk::onnx_reader
