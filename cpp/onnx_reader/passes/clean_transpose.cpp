// Pairs of transposes that cancel are removed (also across a quantize between
// them), and model inputs read only through one permutation take the permuted
// shape themselves.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/array.h"
#include "importing/graph_edits.h"
#include "importing/listed_names.h"
#include "importing/shape_math.h"
#include "onnx_reader/importer.h"
#include "onnx_reader/passes/transpose_node.h"

namespace zk::onnx_reader {
namespace {

bool is_transpose(const Record& node) { return node.op() == "transpose"; }

// Output dimension j of the second is input dimension first[second[j]] of the first.
bool cancel(const Shape& first, const Shape& second) {
  for (size_t j = 0; j < second.size(); ++j) {
    const auto through = static_cast<size_t>(second[j]);
    if (second[j] < 0 || through >= first.size() || first[through] != static_cast<int64_t>(j)) return false;
  }
  return second.size() == first.size();
}

// A model output whose transposes cancel back to a model input or to another
// model output: both keep their names, the output reading the other through a
// reshape to its own shape. The reshape holds the source's integers, so it
// carries their scale and zero point: a reading of the output with another
// pair must not label it with that one.
void read_named_source(const Graph& nodes, const std::string& source_name, const std::string& output,
                       const std::string& first) {
  const Record source = nodes.node(source_name);
  const Record node = nodes.node(output);
  keep_only_keys(node, {});
  node.set("op", "reshape");
  node.set("input", source_name);
  for (const char* key : {"datatype", "format"}) {
    if (source.has(key)) node.set(key, source[key]);
  }
  copy_quantization(source, node);
  node.set("output_shape", source.output_shape());
  nodes.remove_edge(first, output);
  nodes.add_edge(source_name, output);
}

// A quantize of one scale and zero point treats every element alike, so it may
// run before a transpose as well as after it.
bool quantizes_alike(const Record& node) {
  return node.op() == "quant" && py::len(np_call("ravel", node["quant_scale"])) == 1 &&
         py::len(np_call("ravel", node["zero_point"])) == 1;
}

// The transposes after `quant` that cancel `first`, where `quant` reads `first`
// and may move ahead of it. A quantize the channels-last pass turned sits
// between its own two transposes, which the pairs around them cancel.
Names cancelled_past(const Graph& nodes, const importing::ListedNames& outputs, const Record& first,
                     const std::string& quant) {
  const Record node = nodes.node(quant);
  if (!quantizes_alike(node) || node.text("format") == "nhwc" || outputs.contains(quant)) return {};
  Names cancelled;
  for (const std::string& consumer : nodes.successors(quant)) {
    const Record second = nodes.node(consumer);
    if (!outputs.contains(consumer) && is_transpose(second) && cancel(first.ints("axes"), second.ints("axes"))) {
      cancelled.push_back(consumer);
    }
  }
  return cancelled;
}

// The quantize reads what `first` transposes, and what read the transposes
// after it reads it; its other readers read it through a transpose as `first`.
void quantize_ahead(const Graph& nodes, const std::string& first, const std::string& quant, const Names& seconds) {
  const Record transpose = nodes.node(first);
  const std::string producer = transpose.text("input");
  const Record node = nodes.node(quant);
  Names others;
  for (const std::string& consumer : nodes.successors(quant)) {
    if (std::find(seconds.begin(), seconds.end(), consumer) == seconds.end()) others.push_back(consumer);
  }
  if (!others.empty()) {
    const std::string again = nodes.unused_name(quant + "_zq_transposed");
    copy_quantization(node, add_transpose(nodes, again, quant, transpose.ints("axes"), node["datatype"],
                                          transpose.text("format"), node.output_shape()));
    nodes.add_edge(quant, again);
    for (const std::string& consumer : others) move_consumer(nodes, consumer, quant, again);
  }
  node.set("x", producer);
  node.set("output_shape", nodes.node(producer).output_shape());
  nodes.remove_edge(first, quant);
  nodes.add_edge(producer, quant);
  for (const std::string& second : seconds) {
    move_consumers(nodes, second, quant);
    nodes.remove_node(second);
  }
}

// The node that `name` stands for: a producer about to take the name of the
// model output it fed, which a removed pair left to it, or `name` itself.
std::string renamed_producer(const std::map<std::string, std::string>& renames, const std::string& name) {
  for (const auto& [producer, output] : renames) {
    if (output == name) return producer;
  }
  return name;
}

}  // namespace

void ONNXImporter::clean_transpose() {
  const Graph nodes = graph();
  importing::ListedNames outputs(output_names);
  std::map<std::string, std::string> renames;
  // Each sweep removes every pair it meets; a pair that a removal brings
  // together (the producer of a removed pair and what the pair fed) is left to
  // the next sweep, which looks only at those producers, in the order of the
  // first sweep: removals only shorten paths, so that order stays topological.
  const Names order = nodes.topological_order();
  std::unordered_map<std::string, size_t> position;
  for (size_t i = 0; i < order.size(); ++i) position.emplace(order[i], i);
  std::vector<size_t> sweep(order.size());
  for (size_t i = 0; i < sweep.size(); ++i) sweep[i] = i;
  while (!sweep.empty()) {
    std::set<size_t> next;
    for (const size_t index : sweep) {
      const std::string& first = order[index];
      if (!nodes.has(first)) continue;
      const Record t1 = nodes.node(first);
      if (!is_transpose(t1)) continue;
      const std::string producer = renamed_producer(renames, t1.text("input"));
      for (const std::string& second : nodes.successors(first)) {
        if (!nodes.has(second) || !nodes.has(first)) continue;
        const Record t2 = nodes.node(second);
        const Names past = cancelled_past(nodes, outputs, t1, second);
        if (past.empty() && (!is_transpose(t2) || !cancel(t1.ints("axes"), t2.ints("axes")))) continue;
        if (const auto found = position.find(producer); found != position.end()) next.insert(found->second);
        if (!past.empty()) {
          quantize_ahead(nodes, first, second, past);
        } else if (outputs.contains(second) &&
                   (nodes.node(producer).op() == "external" || outputs.contains(producer))) {
          read_named_source(nodes, producer, second, first);
        } else {
          if (outputs.contains(second) && nodes.out_degree(producer) == 1) {
            // The producer takes the output's name; consumers keep naming it.
            renames[producer] = second;
            for (const std::string& consumer : nodes.successors(second)) nodes.add_edge(producer, consumer);
          } else {
            outputs.rename_first(second, producer);
            move_consumers(nodes, second, producer);
          }
          nodes.remove_node(second);
        }
        // A transpose that is itself a model output stays, as its output.
        if (nodes.out_degree(first) == 0 && !outputs.contains(first)) nodes.remove_node(first);
      }
    }
    sweep.assign(next.begin(), next.end());
  }

  Names folded;
  for (const std::string& name : nodes.nodes()) {
    const Record input = nodes.node(name);
    if (input.op() != "external") continue;
    const Names consumers = nodes.successors(name);
    if (consumers.empty()) continue;
    const Shape axes = nodes.node(consumers.front()).get_or<Shape>("axes", {});
    bool folds = true;
    for (const std::string& consumer : consumers) {
      const Record transpose = nodes.node(consumer);
      // A transpose that is, or is about to take the name of, a model output stays.
      const bool output = outputs.contains(consumer) || renames.count(consumer) != 0;
      folds = folds && is_transpose(transpose) && transpose.ints("axes") == axes && !output;
    }
    const Shape shape = input.output_shape();
    for (const int64_t axis : axes) folds = folds && axis >= 0 && static_cast<size_t>(axis) < shape.size();
    if (!folds) continue;
    input.set("output_shape", importing::permuted(shape, axes));
    // Scales along an axis follow it to where the permutation puts it.
    if (input.has("quant_axis") && input.has("quant_scale") && py::array(input["quant_scale"]).size() > 1) {
      const auto at = std::find(axes.begin(), axes.end(), input.get<int64_t>("quant_axis"));
      if (at != axes.end()) input.set("quant_axis", static_cast<int64_t>(at - axes.begin()));
    }
    // A transpose of data held without its leading 1 keeps the model's perm beside its own.
    note_input_order(name, nodes.node(consumers.front()).get_or<Shape>("base_axes", axes));
    for (const std::string& transpose : consumers) {
      move_consumers(nodes, transpose, name);
      folded.push_back(transpose);
    }
  }
  for (const std::string& name : folded) nodes.remove_node(name);

  importing::ListedNames inputs(input_names);
  for (const auto& [from, to] : renames) {
    if (!nodes.has(from)) continue;
    nodes.relabel(from, to);
    // Those that read the producer under its old name follow it.
    for (const std::string& consumer : nodes.successors(to)) rename_operand(nodes.node(consumer), from, to);
    inputs.rename_all(from, to);
  }
}

}  // namespace zk::onnx_reader
