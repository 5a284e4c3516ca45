// The helpers that read an operator of the first subgraph, its options and
// the messages handlers print about it.
#include <utility>

#include "core/errors.h"
#include "core/say.h"
#include "tflite_reader/importer.h"
#include "tflite_reader/messages.h"

namespace zk::tflite_reader {
size_t TFLiteImporter::operator_count() const { return length(subgraph_->operators()); }

// Gives the first subgraph's operator at index, tied to self. An index equal to operator_count or
// above raises a ValueError that names the operator count.
Operator TFLiteImporter::operator_at(const py::object& self, uint32_t index) const {
  if (index >= operator_count()) {
    raise_value_error("Operator index " + std::to_string(index) + " is out of range (the subgraph has " +
                      std::to_string(operator_count()) + " operators)");
  }
  return Operator{self, index};
}

const tflite::Operator& TFLiteImporter::table(const Operator& op) const {
  // operator_at is called only for its range check, which raises for a bad index; its result is
  // dropped. The owner is not read here, so an Operator built with py::none(), as in
  // read_only_by_dequantize, works too.
  if (op.index >= operator_count()) operator_at(op.owner, op.index);
  return *subgraph_->operators()->Get(op.index);
}

const std::string& TFLiteImporter::op_name(const Operator& op) const {
  return opcode_names_[table(op).opcode_index()];
}

size_t TFLiteImporter::inputs_length(const Operator& op) const { return length(table(op).inputs()); }

size_t TFLiteImporter::outputs_length(const Operator& op) const { return length(table(op).outputs()); }

// Gives nothing both for a position past the operator's inputs and for a stored negative index,
// which marks an optional input left out. Example: inputs [3, -1] give 3 at position 0, nothing at
// position 1 and nothing at 2.
std::optional<int32_t> TFLiteImporter::optional_input_index(const Operator& op, size_t position) const {
  if (position >= inputs_length(op)) return std::nullopt;
  const int32_t index = table(op).inputs()->Get(position);
  if (index < 0) return std::nullopt;
  return index;
}

// The strict form: it raises a ValueError that names the operator and position wherever
// optional_input_index gives nothing.
int32_t TFLiteImporter::input_index(const Operator& op, size_t position) const {
  const auto index = optional_input_index(op, position);
  if (!index) {
    raise_value_error("Operator " + std::to_string(op.index) + " (" + op_name(op) + ") has no input at position " +
                      std::to_string(position));
  }
  return *index;
}

// Only the position is checked here; a stored negative output index is returned as it is.
int32_t TFLiteImporter::output_index(const Operator& op, size_t position) const {
  if (position >= outputs_length(op)) {
    raise_value_error("Operator " + std::to_string(op.index) + " (" + op_name(op) + ") has no output at position " +
                      std::to_string(position));
  }
  return table(op).outputs()->Get(position);
}

void TFLiteImporter::missing_options(const Operator& op) const {
  raise_value_error("Operator " + std::to_string(op.index) + " (" + op_name(op) + ") stores no options of its kind");
}

// A code found in activation_map gives its name. Any other code prints the fuse warning, then
// raises if the schema's enum names it. A code the enum does not name gives "linear".
std::string TFLiteImporter::activation(const Operator& op, const std::string& node, int code) const {
  const py::int_ key(code);
  if (activation_map().contains(key)) return activation_map()[key].cast<std::string>();
  // The format is read from the Python-visible attribute, so a format assigned from Python is what
  // gets printed.
  say(py::str(fuse_act_warning_message).cast<std::string>().c_str(), code);
  // The interpreter applies no activation for a code outside the schema's enum either.
  const char* named = tflite::EnumNameActivationFunctionType(static_cast<tflite::ActivationFunctionType>(code));
  // EnumNameActivationFunctionType gives an empty name for a value outside the enum's range. A
  // non-empty name means a known activation with no mapping, which is refused.
  if (*named != '\0') {
    raise_value_error(op_name(op) + " " + node + " fuses the activation " + named +
                      ", which no layer applies; the operator cannot be converted");
  }
  return "linear";
}

void TFLiteImporter::say_not_supported(const Operator& op) const {
  say(py::str(op_not_supported_message).cast<std::string>().c_str(), op_name(op));
}

void TFLiteImporter::say_not_implemented(const Operator& op) const {
  say(py::str(calc_not_implemented_message).cast<std::string>().c_str(), op_name(op));
}

void TFLiteImporter::say_calc_warning() const { say(py::str(calc_warning_message).cast<std::string>()); }

// std::exchange sets the flag and gives its old value. Only the first call with a given flag
// prints; later calls return at once. The flags are changed from const methods.
template <class... Values>
void TFLiteImporter::say_first(bool& said, const char* format, Values&&... values) const {
  if (std::exchange(said, true)) return;
  say(format, std::forward<Values>(values)...);
}

void TFLiteImporter::say_bias_rescaled(const Operator& op, const std::string& node) const {
  say_first(bias_rescaled_said_, messages::bias_rescaled, op_name(op), shown_name(node));
}

void TFLiteImporter::say_bias_off_axis(const Operator& op, const std::string& node, int64_t axis, size_t rank) const {
  say_first(bias_off_axis_said_, messages::bias_off_axis, op_name(op), shown_name(node), axis, rank);
}

void TFLiteImporter::say_bias_longer(const Operator& op, const std::string& node, int64_t count,
                                     int64_t channels) const {
  // channels appears twice because bias_longer has two %d fields for it, the channel count and the
  // count read.
  say_first(bias_longer_said_, messages::bias_longer, op_name(op), shown_name(node), count, channels,
            channels);
}

void TFLiteImporter::say_scales_without_zero_points(int32_t tensor_index) const {
  say_first(scales_without_zero_points_said_, messages::scales_without_zero_points,
            shown_name(tensor_name(tensor_index)));
}

void TFLiteImporter::say_unpaired_zero_points(int32_t tensor_index, size_t scales, size_t zeros,
                                              int64_t first) const {
  say_first(unpaired_zero_points_said_, messages::unpaired_zero_points, shown_name(tensor_name(tensor_index)),
            scales, zeros, first);
}

void TFLiteImporter::say_transposed_sizes(const Operator& op, const std::string& node, const std::string& what) const {
  say_first(transposed_sizes_said_, messages::transposed_sizes, op_name(op), shown_name(node), what);
}

}  // namespace zk::tflite_reader
