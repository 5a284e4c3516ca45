// The activation memory plan: which nodes need buffers, how long each buffer
// lives, where it is placed, and the `block` entries and summary that result.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "core/errors.h"
#include "core/graph.h"
#include "core/say.h"
#include "importing/shape_math.h"
#include "model_writer/bindings.h"
#include "model_writer/element_types.h"
#include "model_writer/memory_image.h"
#include "model_writer/planner.h"

namespace zk {
namespace {

bool is_memoryless(const std::string& op) { return op == "constant" || op == "copy"; }

// Bytes per element as the runtime stores an activation: one for 8-bit types,
// eight for 64-bit types, four for everything else.
int64_t element_size(const Record& node) {
  if (!node.has("datatype")) return 4;
  const ElementType* type = element_type_of(node["datatype"]);
  if (type == nullptr) return 4;
  const std::string name = type->name;
  if (name == "int8" || name == "uint8") return 1;
  if (name == "int64" || name == "uint64" || name == "float64") return 8;
  return 4;
}

[[noreturn]] void raise_too_large(const std::string& name) {
  raise_value_error("Output shape of node " + name + " is too large to plan");
}

// The first node up a chain of reshapes that is not itself a reshape, each
// chain walked once however many reshapes it holds.
class ReshapeSources {
 public:
  explicit ReshapeSources(const Graph& graph) : graph_(graph) {}

  std::string source(const std::string& start) {
    std::vector<std::string> chain;
    std::unordered_set<std::string> on_chain;
    std::string name = start;
    for (;;) {
      const auto known = sources_.find(name);
      if (known != sources_.end()) {
        name = known->second;
        break;
      }
      if (graph_.node(name).op() != "reshape") break;
      if (!on_chain.insert(name).second) raise_value_error("Reshape chain from node " + start + " forms a cycle");
      chain.push_back(name);
      name = py::str(graph_.node(name)["input"]);
    }
    for (const auto& link : chain) sources_[link] = name;
    return name;
  }

 private:
  const Graph& graph_;
  std::unordered_map<std::string, std::string> sources_;
};

class MemoryPlan {
 public:
  MemoryPlan(const Graph& graph, int64_t block_size, ReshapeSources& sources)
      : graph_(graph), block_size_(block_size), sources_(sources) {}

  // Block counts in step order (one step per planned layer) and the reshape sources.
  void gather() {
    for (const auto& name : graph_.topological_order()) {
      const Record node = graph_.node(name);
      const std::string op = node.op();
      if (is_memoryless(op)) continue;
      if (op == "reshape") {
        reshapes_[name] = sources_.source(name);
        continue;
      }
      ids_[name] = static_cast<int>(names_.size());
      names_.push_back(name);
      records_.push_back(node);
      blocks_.push_back(block_count(name, node));
      // Plans stay far below this; the bound keeps every start + count in range.
      if (__builtin_add_overflow(total_blocks_, blocks_.back(), &total_blocks_) || total_blocks_ > (INT64_MAX >> 2)) {
        raise_too_large(name);
      }
    }
  }

  // A layer lives from its own step (or the first step whose layer reads it)
  // through the last step whose layer reads it; outputs to the end; saved
  // layers always.
  planner::Lifetimes lifetimes(const std::vector<std::string>& saved, const py::sequence& outputs) const {
    const int count = static_cast<int>(names_.size());
    planner::Lifetimes lifetimes = cumulative();
    lifetimes.arrivals.clear();
    std::vector<std::vector<int>> reads(count);
    for (int step = 0; step < count; ++step) {
      lifetimes.last[step] = step;
      reads[step] = operands(records_[step]);
      for (int id : reads[step]) {
        lifetimes.first[id] = std::min(lifetimes.first[id], step);
        lifetimes.last[id] = std::max(lifetimes.last[id], step);
      }
    }
    if (count > 0) {
      for (const auto& output : outputs) {
        const int id = layer_of(output);
        if (id >= 0) lifetimes.last[id] = count - 1;
      }
    }
    std::vector<int> kept;
    for (const auto& name : saved) {
      const int id = layer_id(name);
      if (id < 0) continue;
      lifetimes.first[id] = 0;
      lifetimes.last[id] = count - 1;
      kept.push_back(id);
    }
    // A step names its own layer, then what that layer reads, then (the first
    // step) the saved layers: the layers new at a step arrive in that order.
    std::vector<bool> arrived(count, false);
    const auto arrive = [&lifetimes, &arrived](int id, int step) {
      if (lifetimes.first[id] != step || arrived[id]) return;
      arrived[id] = true;
      lifetimes.arrivals.push_back(id);
    };
    for (int step = 0; step < count; ++step) {
      arrive(step, step);
      for (int id : reads[step]) arrive(id, step);
      if (step == 0) {
        for (int id : kept) arrive(id, step);
      }
    }
    return lifetimes;
  }

  // Without lifetimes every layer stays live from its step to the end.
  planner::Lifetimes cumulative() const {
    const int count = static_cast<int>(names_.size());
    planner::Lifetimes lifetimes;
    lifetimes.step_count = count;
    lifetimes.first.resize(count);
    std::iota(lifetimes.first.begin(), lifetimes.first.end(), 0);
    lifetimes.last.assign(count, count - 1);
    lifetimes.arrivals = lifetimes.first;
    return lifetimes;
  }

  // The greedy plan over cumulative steps, which stacks the layers in step order.
  planner::Placement stacked() const {
    planner::Placement placement;
    int64_t next = 0;
    for (size_t i = 0; i < names_.size(); ++i) {
      placement.starts.push_back(next);
      placement.order.push_back(static_cast<int>(i));
      next += blocks_[i];
    }
    return placement;
  }

  // The largest sum of the counts live at one step.
  int64_t live_maximum(const planner::Lifetimes& lifetimes) const {
    std::vector<int64_t> change(names_.size() + 1, 0);
    for (size_t id = 0; id < names_.size(); ++id) {
      change[lifetimes.first[id]] += blocks_[id];
      change[lifetimes.last[id] + 1] -= blocks_[id];
    }
    int64_t live = 0, maximum = 0;
    for (int64_t delta : change) {
      live += delta;
      maximum = std::max(maximum, live);
    }
    return maximum;
  }

  const std::vector<std::string>& names() const { return names_; }
  const std::vector<int64_t>& blocks() const { return blocks_; }
  const std::vector<Record>& records() const { return records_; }
  int64_t total_blocks() const { return total_blocks_; }

 private:
  int64_t block_count(const std::string& name, const Record& node) const {
    int64_t volume = 1;
    const Shape shape = node.output_shape();
    for (int64_t dimension : shape) {
      if (dimension <= 0) {
        const std::string message = "Found negative value for output shape in node " + name +
                                    ". Check that you are using the correct default shape.";
        if (dimension < 0) raise_value_error(message);
        raise_noted_value_error(message, "its tensor is empty: the output shape " + importing::shape_text(shape) +
                                             " holds no values");
      }
      if (__builtin_mul_overflow(volume, dimension, &volume)) raise_too_large(name);
    }
    int64_t bytes = 0;
    if (__builtin_mul_overflow(volume, element_size(node), &bytes) || bytes > INT64_MAX - block_size_) {
      raise_too_large(name);
    }
    return (bytes + block_size_ - 1) / block_size_;
  }

  int layer_id(const std::string& name) const {
    const auto found = ids_.find(name);
    return found == ids_.end() ? -1 : found->second;
  }

  // The planned layer a name stands for: itself, or a reshape's source; -1 for none.
  int layer_of(const py::handle& value) const {
    if (!PyUnicode_Check(value.ptr())) return -1;
    const std::string name = value.cast<std::string>();
    const auto reshape = reshapes_.find(name);
    return layer_id(reshape == reshapes_.end() ? name : reshape->second);
  }

  // The layers a record reads, in key order: any text value naming one, and
  // the names listed under `values`.
  std::vector<int> operands(const Record& record) const {
    static const std::unordered_set<std::string> skipped = {"op", "quant_axis", "quant_scale", "zero_point"};
    std::vector<int> ids;
    const auto add = [this, &ids](const py::handle& value) {
      const int id = layer_of(value);
      if (id >= 0) ids.push_back(id);
    };
    for (const auto& item : record.dict()) {
      if (!PyUnicode_Check(item.first.ptr()) || skipped.count(item.first.cast<std::string>()) != 0) continue;
      const bool listed = item.first.cast<std::string>() == "values" &&
                          (PyList_Check(item.second.ptr()) || PyTuple_Check(item.second.ptr()));
      if (!listed) {
        add(item.second);
        continue;
      }
      for (const auto& element : item.second) add(element);
    }
    return ids;
  }

  const Graph& graph_;
  int64_t block_size_;
  ReshapeSources& sources_;
  std::vector<std::string> names_;
  std::vector<Record> records_;
  std::vector<int64_t> blocks_;
  int64_t total_blocks_ = 0;
  std::unordered_map<std::string, int> ids_;
  std::unordered_map<std::string, std::string> reshapes_;
};

// Saved layers that are nodes of the graph, reshapes replaced by their sources.
std::vector<std::string> saved_layers(const Graph& graph, ReshapeSources& sources, const py::handle& save_layers) {
  std::vector<std::string> saved;
  for (const auto& item : save_layers) {
    const std::string name = py::str(item);
    if (!graph.has(name)) {
      say("WARNING: specified saved layer '" + name + "' is not in graph");
      continue;
    }
    saved.push_back(sources.source(name));
  }
  return saved;
}

double percent(double part, double whole) { return whole == 0 ? 0.0 : part / whole * 100; }

void print_summary(bool used_large, int64_t total, int64_t minimum, int64_t current) {
  say(used_large ? "Used Largest First Planning" : "Used Greedy Planning");
  say("Max Blocks: %d", total);
  say("Min Blocks: %d", minimum);
  say("Current Blocks: %d", current);
  say("Memory Saved: %.2f", percent(double(total - current), double(total)));
  say("Percent Above Min: %.2f", minimum == 0 ? 0.0 : percent(double(current), double(minimum)) - 100);
}

int64_t memory_map(const py::object& self, const py::object& nx_graph, int64_t block_size, bool opt_map,
                   const py::object& save_map, const py::object& save_layers) {
  if (block_size <= 0) raise_value_error("block_size must be positive");
  const Graph graph(nx_graph);
  ReshapeSources sources(graph);
  const auto saved = saved_layers(graph, sources, save_layers);
  MemoryPlan plan(graph, block_size, sources);
  plan.gather();

  planner::Lifetimes lifetimes;
  planner::Placement placement;
  int64_t minimum = plan.total_blocks();
  bool used_large = false;
  if (opt_map) {
    lifetimes = plan.lifetimes(saved, self.attr("graph").attr("orig_outputs"));
    minimum = plan.live_maximum(lifetimes);
    const auto large = planner::largest_first_map(lifetimes, plan.blocks(), plan.total_blocks());
    placement = planner::greedy_step_map(lifetimes, plan.blocks(), plan.total_blocks());
    used_large = planner::blocks_used(placement, plan.blocks()) > planner::blocks_used(large, plan.blocks());
    if (used_large) placement = large;
  } else {
    placement = plan.stacked();
  }
  const int64_t block_count = planner::blocks_used(placement, plan.blocks());

  const int64_t offset_blocks = ((int64_t(graph.size()) + 1) * 128 + block_size - 1) / block_size;
  for (int id : placement.order) {
    const int64_t block = placement.starts[id] + offset_blocks;
    if (block > std::numeric_limits<int32_t>::max()) {
      raise_noted_value_error(does_not_fit("Layer block", block, "int32"),
                              "the memory plan places layer " + plan.names()[id] +
                                  " there, past the blocks a model file can address");
    }
    const int64_t end = placement.starts[id] + plan.blocks()[id];
    if (end > int64_t(std::numeric_limits<uint32_t>::max())) {
      // The model's block count, with the layer that takes the plan there.
      raise_noted_value_error(does_not_fit("Block count", block_count, "uint32"),
                              "the memory plan places layer " + plan.names()[id] + "'s " +
                                  std::to_string(plan.blocks()[id]) + " blocks up to block " + std::to_string(end) +
                                  ", past the blocks a model file can address");
    }
    plan.records()[id].set("block", block);
  }
  if (opt_map) print_summary(used_large, plan.total_blocks(), minimum, block_count);
  if (!save_map.is_none()) {
    if (!opt_map) lifetimes = plan.cumulative();
    draw_memory_map(plan.names(), lifetimes, plan.blocks(), placement.starts, block_count, save_map);
  }
  return block_count;
}

// Python-facing strategies: names and a map of block counts in, a map of starts out.
py::dict run_strategy(planner::Placement (*strategy)(const planner::Lifetimes&, const std::vector<int64_t>&, int64_t),
                      const py::dict& layer_blocks, const py::sequence& layer_steps, int64_t total_blocks) {
  std::vector<py::object> names;
  std::vector<int64_t> blocks;
  py::dict ids;
  for (const auto& item : layer_blocks) {
    ids[item.first] = py::int_(names.size());
    names.push_back(py::reinterpret_borrow<py::object>(item.first));
    blocks.push_back(item.second.cast<int64_t>());
    // The strategies place buffers of at least one block.
    if (blocks.back() < 1) raise_value_error("Block count of layer " + std::string(py::str(item.first)) + " is below 1");
  }
  planner::Steps steps;
  for (const auto& step : layer_steps) {
    std::vector<int> listed;
    for (const auto& name : step) {
      if (!ids.contains(name)) raise_key_error(name);
      listed.push_back(ids[name].cast<int>());
    }
    steps.push_back(std::move(listed));
  }
  const auto placement = strategy(planner::lifetimes_of(steps, blocks.size()), blocks, total_blocks);
  py::dict starts;
  for (int id : placement.order) starts[names[id]] = py::int_(placement.starts[id]);
  return starts;
}

}  // namespace

void bind_memory_planner(py::class_<ZorvaneExporter>& cls) {
  cls.def(
      "memory_map",
      [](py::object self, py::object graph, int64_t block_size, py::object opt_map, py::object save_map,
         py::object save_layers) {
        const bool optimise = !opt_map.is_none() && py::bool_(opt_map);
        return memory_map(self, graph, block_size, optimise, save_map, save_layers);
      },
      py::arg("graph"), py::arg("block_size"), py::arg("opt_map"), py::arg("save_map"), py::arg("save_layers"));
  cls.def(
      "greedy_step_map",
      [](py::object, py::sequence layer_steps, py::dict layer_blocks, int64_t total_blocks) {
        return run_strategy(planner::greedy_step_map, layer_blocks, layer_steps, total_blocks);
      },
      py::arg("layer_steps"), py::arg("layer_blocks"), py::arg("total_blocks"));
  cls.def(
      "largest_first_map",
      [](py::object, py::sequence layer_steps, py::dict layer_blocks, int64_t total_blocks) {
        return run_strategy(planner::largest_first_map, layer_blocks, layer_steps, total_blocks);
      },
      py::arg("layer_steps"), py::arg("layer_blocks"), py::arg("total_blocks"));
}

}  // namespace zk
