/*
 * Before an operator's handler runs, decides which of its inputs held in space it may read as they
 * are. held_inputs finds the inputs the importer holds in space, and lay_back_inputs maps each one
 * the table's entry does not let the operator read to its batches laid back, refusing the operator
 * when that fails. It returns the earlier mappings, which restore_in_space must put back once the
 * handler has run. keep_in_space then holds an ADD's output at its input's block, but only when
 * kept_input accepts the ADD.
 */
#include "tflite_reader/space_readers.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/errors.h"

namespace zk::tflite_reader {
namespace {

// Each entry gives a BuiltinOperator name, how it reads, and whether it may read a
// space-to-batch's own output and a folded convolution's result. The convolutions read only the
// former, while SQUEEZE and ADD read only the latter.
constexpr std::array<SpaceReader, 7> kSpaceReaders{{
    {"CONV_2D", SpaceReading::folds, true, false},
    {"DEPTHWISE_CONV_2D", SpaceReading::folds, true, false},
    {"EXPAND_DIMS", SpaceReading::carries, true, true},
    {"RESHAPE", SpaceReading::carries, true, true},
    {"SQUEEZE", SpaceReading::carries, false, true},
    {"ADD", SpaceReading::keeps, false, true},
    {"BATCH_TO_SPACE_ND", SpaceReading::undoes, true, true},
}};

// `position` keeps the operator's own input numbering, so kept_input can find the other operand as
// 1 - position.
struct HeldInput {
  size_t position;
  int32_t index;
  const SpaceBlock* held;
};

// Absent optional inputs are skipped without shifting the positions of the inputs after them.
std::vector<HeldInput> held_inputs(const TFLiteImporter& importer, const Operator& op) {
  std::vector<HeldInput> found;
  for (size_t k = 0; k < importer.inputs_length(op); ++k) {
    const auto index = importer.optional_input_index(op, k);
    if (!index) continue;
    if (const SpaceBlock* held = importer.held_in_space(*index)) found.push_back({k, *index, held});
  }
  return found;
}

// For a refusal text such as "ADD node y". An operator with no outputs leaves the name empty.
std::string layer_of(const TFLiteImporter& importer, const Operator& op) {
  return importer.op_name(op) + " node " + (importer.outputs_length(op) ? importer.output_name(op, 0) : "");
}

// The same value for every pixel of data in space whose channels come last:
// every dimension but the last is 1, and there are no more of them.
bool per_channel(const Shape& operand, const SpaceBlock& held) {
  // Example: with block {1,2,2,1}, an operand {1,1,1,8} or {8} passes; {1,2,1,8} fails, and so
  // does any operand of rank 5.
  if (operand.size() > held.block.size() || held.block.back() != 1) return false;
  return std::all_of(operand.begin(), operand.empty() ? operand.end() : operand.end() - 1,
                     [](int64_t d) { return d == 1; });
}

// The ADD's one input, a convolution's result in space, beside an operand of
// one value per channel.
std::optional<HeldInput> kept_input(const TFLiteImporter& importer, const Operator& op) {
  const auto held = held_inputs(importer, op);
  // Accepts exactly two inputs with exactly one of them held, and that one a convolution's result
  // rather than a space-to-batch output still awaiting its convolution.
  if (held.size() != 1 || held.front().held->awaits_convolution || importer.inputs_length(op) != 2) {
    return std::nullopt;
  }
  // With the held input at position 0 or 1, 1 - position is the other operand.
  const std::string other = importer.input_name(op, 1 - held.front().position);
  if (!per_channel(importer.graph().node(other).output_shape(), *held.front().held)) return std::nullopt;
  return held.front();
}

std::string held_text(const TFLiteImporter& importer, const HeldInput& input) {
  const std::string name = importer.tensor_name(input.index);
  return input.held->awaits_convolution ? "the space-to-batch " + name : name;
}

}  // namespace

// A linear search over seven entries. The returned pointer points into the static table, so it
// stays valid.
const SpaceReader* space_reader(const std::string& op_name) {
  const auto found = std::find_if(kSpaceReaders.begin(), kSpaceReaders.end(),
                                  [&](const SpaceReader& reader) { return op_name == reader.op; });
  return found == kSpaceReaders.end() ? nullptr : &*found;
}

void refuse_in_space(const std::string& layer, const std::string& what) {
  raise_value_error(layer + " " + what +
                    ", between a space-to-batch and its batch-to-space; the reader folds the pair into a "
                    "convolution only through an EXPAND_DIMS or a RESHAPE that adds a dimension of size 1 before it, "
                    "and reshapes that add or drop dimensions of size 1 after it");
}

HeldNodes lay_back_inputs(const TFLiteImporter& importer, const Operator& op) {
  const auto held = held_inputs(importer, op);
  if (held.empty()) return {};
  const SpaceReader* reader = space_reader(importer.op_name(op));
  // Computed once for the whole operator: when kept_input rejects an ADD, each of its held inputs
  // is laid back.
  const bool keeps = reader != nullptr && reader->reading == SpaceReading::keeps && kept_input(importer, op);
  HeldNodes moved;
  for (const HeldInput& input : held) {
    const bool may_read = reader != nullptr && (input.held->awaits_convolution ? reader->of_space_to_batch
                                                                                : reader->of_result);
    // Inputs the entry allows stay in space; for a keeps reader, only when the ADD qualifies as a
    // whole.
    if (may_read && (reader->reading != SpaceReading::keeps || keeps)) continue;
    const auto same = [&](const auto& entry) { return entry.first == input.index; };
    // A tensor fed to two positions is handled once. Otherwise the second pass would record the
    // laid-back name as the node to restore.
    if (std::any_of(moved.begin(), moved.end(), same)) continue;
    const auto batches = importer.laid_back(input.index);
    if (!batches) refuse_in_space(layer_of(importer, op), "reads " + held_text(importer, input));
    // Records the node before the remap below, so restore_in_space gets back the data in space.
    moved.emplace_back(input.index, importer.node_of(input.index));
    importer.map_tensor(input.index, *batches);
  }
  return moved;
}

void restore_in_space(const TFLiteImporter& importer, const HeldNodes& held) {
  // Only the mapping is put back; the laid-back nodes stay in the graph for later readers.
  for (const auto& [index, node] : held) importer.map_tensor(index, node);
}

void keep_in_space(const TFLiteImporter& importer, const Operator& op) {
  const SpaceReader* reader = space_reader(importer.op_name(op));
  if (reader == nullptr || reader->reading != SpaceReading::keeps) return;
  const auto input = kept_input(importer, op);
  // The output is held only when there is exactly one output and the handler mapped it.
  if (input && importer.outputs_length(op) == 1 && importer.is_mapped(importer.output_index(op))) {
    importer.hold_in_space(importer.output_index(op), *input->held);
  }
}

}  // namespace zk::tflite_reader
