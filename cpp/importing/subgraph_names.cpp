/*
 * Checks and takes apart the Python request for part of a model: the [inputs, outputs] pair and
 * the per-side trim lists. Bad input raises TypeError, IndexError or ValueError, and each message
 * ends with what the argument takes. The checked lists then feed the cut helpers. outputs_cut and
 * inputs_after_cut decide which tensors an input cut turns into model inputs, say_missing_names
 * reports names not found, and refuse_cut raises when a cut cannot be made.
 */
#include "importing/subgraph_names.h"

#include <string>
#include <unordered_set>

#include "core/errors.h"
#include "core/escape.h"
#include "core/say.h"

namespace zk::importing {
namespace {

constexpr const char* kTakes =
    "; subgraph_names takes [input names, output names]: two lists of tensor names, [] for a side left whole";
constexpr const char* kSideTakes =
    "; trim_input_names and trim_output_names take a list of tensor names each, [] for a side left whole";

// Text is a sequence too, of its characters, which would be read as names.
bool is_sequence_of_items(const py::handle& value) {
  // bytes and bytearray are refused along with str, so b"ab" is not read as two items either.
  return PySequence_Check(value.ptr()) && !PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) &&
         !PyByteArray_Check(value.ptr());
}

// `names`, called `where`, as a list or tuple of tensor names; `takes` ends each refusal.
void check_names(const py::handle& names, const std::string& where, const char* takes) {
  if (!is_list_or_tuple(names)) {
    raise_type_error(where + " is " + type_name(names) + ", not a list of tensor names" + takes);
  }
  size_t entry = 0;
  for (const auto& name : names) {
    const std::string at = where + "[" + std::to_string(entry++) + "]";
    if (!PyUnicode_Check(name.ptr())) {
      raise_type_error(at + " is " + type_name(name) + ", not a tensor name (str)" + takes);
    }
    // Encoding a lone surrogate to UTF-8 fails and leaves a Python error pending; PyErr_Clear
    // drops it so that the ValueError raised next is the one reported.
    if (PyUnicode_AsUTF8AndSize(name.ptr(), nullptr) == nullptr) {
      PyErr_Clear();
      raise_value_error(at + " is " + py::repr(name).cast<std::string>() +
                        ", which holds a lone surrogate: no tensor name does, as a model's names are UTF-8" + takes);
    }
  }
}

py::object names_at(const py::object& subgraph_names, size_t position) {
  py::object names = subgraph_names[py::int_(position)];
  check_names(names, "subgraph_names[" + std::to_string(position) + "]", kTakes);
  return names;
}

}  // namespace

SubgraphNames requested_subgraph(const py::object& subgraph_names) {
  if (subgraph_names.is_none()) return {py::list(), py::list()};
  if (!is_sequence_of_items(subgraph_names)) {
    raise_type_error("subgraph_names is " + type_name(subgraph_names) + ", not a list" + kTakes);
  }
  const size_t items = py::len(subgraph_names);
  if (items == 0) return {py::list(), py::list()};
  // Only a length of exactly one is refused here; two or more pass, and items past index 1 are
  // never read.
  if (items < 2) raise_index_error("subgraph_names holds 1 item, not two" + std::string(kTakes));
  return {names_at(subgraph_names, 0), names_at(subgraph_names, 1)};
}

py::list requested_side(const py::handle& names, const char* attribute) {
  check_names(names, attribute, kSideTakes);
  py::list distinct;
  std::unordered_set<std::string> seen;
  for (const auto& name : names) {
    // Duplicates are found by their std::string form, which check_names has made sure exists; e.g.
    // ["b", "a", "b"] gives a new list ["b", "a"].
    if (seen.insert(name.cast<std::string>()).second) distinct.append(name);
  }
  return distinct;
}

py::list inputs_after_cut(const py::list& requested, const py::handle& listed) {
  // The list is copied first so that appending never alters the caller's list; e.g. requested [b]
  // and listed [a, b] give [b, a].
  py::list inputs = copy_list(requested);
  for (const auto& name : listed) {
    if (!inputs.contains(name)) inputs.append(name);
  }
  return inputs;
}

std::vector<size_t> outputs_cut(const Names& outputs, const py::handle& requested, const Graph& tensors,
                                const Graph& nodes) {
  if (py::len(requested) == 0) return {};
  std::vector<size_t> cut;
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].empty() || !tensors.has(outputs[i])) continue;
    // One kept output that is not requested, or that an earlier node already gives, imports the
    // whole operator, so either all outputs are cut or none are. E.g. outputs [x, "", y], with
    // both requested and neither having a node, give {0, 2}; if every output is skipped the result
    // is empty as well.
    if (!requested.contains(py::str(outputs[i])) || nodes.has(outputs[i])) return {};
    cut.push_back(i);
  }
  return cut;
}

void say_missing_names(const char* side, const py::handle& requested,
                       const std::function<bool(const py::handle&)>& found, const InputsPastOutputs& past) {
  std::string listed, unneeded;
  for (const auto& name : requested) {
    if (found(name)) continue;
    const std::string shown = py::repr(name).cast<std::string>();
    // Only a str can be looked up in past; any other object goes to the not-in-graph list under
    // its repr.
    const auto before = py::isinstance<py::str>(name) ? past.find(name.cast<std::string>()) : past.end();
    if (before == past.end()) {
      listed += (listed.empty() ? "" : ", ") + shown;
    } else {
      unneeded += (unneeded.empty() ? "" : ", ") + shown +
                  (before->second.empty() ? "" : " (model output " + kept_short(before->second) + " lies before it)");
    }
  }
  if (!listed.empty()) say(std::string("Requested ") + side + " names not in the graph: " + listed);
  if (!unneeded.empty()) say(std::string("Requested ") + side + " names no requested output needs: " + unneeded);
}

void refuse_cut(const char* asker, const py::handle& inputs, const std::string& tensor,
                const std::optional<CutReader>& reader) {
  std::string listed;
  for (const auto& name : inputs) listed += (listed.empty() ? "" : ", ") + kept_short(name.cast<std::string>());
  const bool one = py::len(inputs) == 1;
  const std::string name = kept_short(tensor);
  std::string why = "model output " + name + " lies before " + (one ? "it" : "them");
  // With a reader, the message names the operator after the cut that also reads the earlier
  // tensor; without one, the tensor is blamed as a model output.
  if (reader) {
    why = "tensor " + name + " lies before " + (one ? "it" : "them") + ", and the " + reader->op +
          " that gives tensor " + kept_short(reader->tensor) + " reads it too";
  }
  raise_value_error(std::string(asker) + " cannot cut the model at the requested input" + (one ? " " : "s ") +
                    listed + ": " + why + "; request " + name + " as an input as well, or outputs that need only " +
                    "the part after the cut");
}

}  // namespace zk::importing
