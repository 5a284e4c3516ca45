// RESHAPE, SQUEEZE and EXPAND_DIMS: one "reshape" node each, whose output_shape is
// the new shape; a known input is folded with numpy's reshape.
#include <algorithm>
#include <optional>

#include "core/array.h"
#include "core/errors.h"
#include "importing/improper_reshape.h"
#include "tflite_reader/handlers/shaping_steps.h"
#include "tflite_reader/space_readers.h"

namespace zk::tflite_reader {
namespace {

using shaping::Operand;

// The requested shape resolved as the interpreter resolves it: 0 is a
// dimension of size 0, -1 takes the count that is left (of an empty input, the
// count of its sizes other than 0 shared among the requested ones other than
// 0). With every input dimension known, the result must hold exactly the
// input's count.
Shape resolve_reshape(const Shape& input, const Shape& requested) {
  const bool open_input = std::any_of(input.begin(), input.end(), [](int64_t d) { return d < 0; });
  const int64_t in_vol = shaping::volume(input, [](int64_t d) { return d != -1; });
  const auto improper = [&](const Shape& counted) { importing::raise_improper_reshape(input, requested, counted); };
  if (std::any_of(requested.begin(), requested.end(), [](int64_t d) { return d < -1; })) improper(requested);
  const int64_t known = shaping::volume(requested, [](int64_t d) { return d != -1; });
  const bool stretch = std::find(requested.begin(), requested.end(), int64_t{-1}) != requested.end();
  // Listed entries holding 0 leave nothing to share out.
  if (known == 0 ? stretch && in_vol != 0 : in_vol % known != 0) improper(requested);
  Shape resolved = requested;
  if (stretch) {
    const auto nonzero = [](int64_t d) { return d > 0; };
    const int64_t share =
        known == 0 ? shaping::volume(input, nonzero) / shaping::volume(requested, nonzero) : in_vol / known;
    std::replace(resolved.begin(), resolved.end(), int64_t{-1}, share);
  }
  if (!open_input && shaping::volume(resolved) != in_vol) improper(resolved);
  return resolved;
}

// The shape the options keep; older files write a lone 0 for a scalar.
std::optional<Shape> options_shape(const Frame& frame) {
  const auto* options = frame.importer().table(frame.op()).builtin_options_as_ReshapeOptions();
  if (options == nullptr || options->new_shape() == nullptr) return std::nullopt;
  const Shape shape(options->new_shape()->begin(), options->new_shape()->end());
  return shape == Shape{0} ? Shape{} : shape;
}

// The new shape: the shape operand when it is known, else the shape that a
// single-input RESHAPE keeps in its options, else the output tensor's own. The
// interpreter reads an int64 shape operand's options instead where they have one.
Shape requested_shape(const Frame& frame) {
  const auto shape_name = frame.optional_input_name(1);
  const auto kept = options_shape(frame);
  if (!shape_name) {
    if (kept) return *kept;
  } else {
    const Record shape_node = frame.graph().node(*shape_name);
    if (kept && shape_node["datatype"].equal(dtype("int64"))) return *kept;
    if (shape_node.has("np_tensor")) return known_ints(shape_node);
  }
  frame.importer().say_calc_warning();
  return frame.tensor_shape();
}

// The data input as the model holds it, laid back into its batches: for a
// reshape that cannot carry the block, or of a space-to-batch's output.
Operand laid_back_operand(const Frame& frame, const std::string& refused) {
  Operand input = shaping::operand(frame, 0);
  input.name = frame.laid_back_input(0, refused);
  input.node = frame.graph().node(input.name);
  input.shape = input.node.output_shape();
  return input;
}

// The data input as the model sees it, and how the reader holds it in space
// (nothing once laid back): data held for a batch-to-space to come has the
// model's batched shape.
std::pair<Operand, const SpaceBlock*> model_operand(const Frame& frame) {
  Operand input = shaping::operand(frame, 0);
  const SpaceBlock* held = frame.held_input(0);
  if (held == nullptr) return {input, nullptr};
  if (held->awaits_convolution) return {laid_back_operand(frame, "reads the space-to-batch " + input.name), nullptr};
  const auto batched = batched_shape(input.shape, *held);
  if (!batched) refuse_in_space(frame.layer(), "reads " + input.name);
  input.shape = *batched;
  return {input, held};
}

// A reshape of `input` (seen as the model sees it) to the model's `shape`, the
// dimensions after it taken from those before it as `map` says (or, with no
// map, as a reshape matches them). Data `held` in space stays so, at the shape
// in space the reshape carries it to; where it cannot, the reshape reads the
// model's batches laid back.
void add_reshape(const Frame& frame, Operand input, const SpaceBlock* held, bool layout_free, const Shape& shape,
                 std::optional<DimensionMap> map = std::nullopt) {
  std::optional<SpaceBlock> carried;
  if (held != nullptr) {
    if (!map) map = reshaped_dimensions(input.shape, *held, shape);
    if (map) carried = carried_block(*held, *map);
    if (!carried) {
      input = laid_back_operand(frame, "reshapes " + input.name + " from " + shaping::shape_text(input.shape) +
                                           " to " + shaping::shape_text(shape));
    }
  }
  const Shape own = carried ? in_space_shape(shape, *carried) : shape;
  const py::dict record = shaping::reshape_record(input.name, frame.datatype(), layout_free, own);
  const Record node = frame.emit(record, {input.name});
  if (carried) frame.hold_output(*carried);
  if (input.known()) node.set("np_tensor", reshape(input.value(), own));
}

// Listed dimensions (negative ones counted from the end) are dropped; with none
// listed, every dimension of size 1 is. A listed dimension must have size 1.
void import_squeeze(const Frame& frame) {
  const auto [input, held] = model_operand(frame);
  const auto* dims = frame.options<tflite::SqueezeOptions>().squeeze_dims();
  const size_t rank = input.shape.size();
  std::vector<bool> dropped(rank, false);
  if (dims == nullptr || dims->size() == 0) {
    for (size_t i = 0; i < rank; ++i) dropped[i] = input.shape[i] == 1;
  }
  for (size_t k = 0; dims != nullptr && k < dims->size(); ++k) {
    const int64_t dim = dims->Get(k);
    const int64_t at = dim < 0 ? dim + static_cast<int64_t>(rank) : dim;
    if (at < 0 || at >= static_cast<int64_t>(rank) || input.shape[at] > 1 || input.shape[at] == 0) {
      raise_value_error("Cannot squeeze dimension " + std::to_string(dim) + " of shape " +
                        shaping::shape_text(input.shape) + " in node " + frame.name() + ".");
    }
    dropped[at] = true;
  }
  Shape shape;
  for (size_t i = 0; i < rank; ++i) {
    if (!dropped[i]) shape.push_back(input.shape[i]);
  }
  add_reshape(frame, input, held, false, shape, squeezed_dimensions(dropped));
}

// True when the space-to-batch `input` has an axis of size 1 added among the
// dimensions it blocks, between the batch and the channels.
bool expands_in_space(const Operand& input, int64_t axis) {
  const auto rank = static_cast<int64_t>(input.shape.size());
  return static_cast<int64_t>(input.node.ints("dilation").size()) == rank - 2 && axis >= 1 && axis <= rank - 1;
}

// The same space-to-batch over its input with that axis (block 1, no
// padding), which the convolution after it folds.
void expand_space_to_batch(const Frame& frame, const Operand& input, int64_t axis) {
  const Record& batched = input.node;
  Shape block = batched.ints("dilation"), head = batched.ints("head"), tail = batched.ints("tail");
  const Graph graph = frame.graph();
  const std::string data = batched.text("input"), expanded = graph.unused_name(frame.name() + "_zq_in_space");
  Shape shape = input.shape;
  shape.insert(shape.begin() + axis, 1);
  const Record node = graph.add_node(expanded, shaping::reshape_record(data, batched["datatype"], true, shape));
  frame.importer().show_made(expanded, frame.name());
  const Record source = graph.node(data);
  for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) {
    if (source.has(key)) node.set(key, source[key]);
  }
  graph.add_edge(data, expanded);
  block.insert(block.begin() + axis - 1, 1);
  head.insert(head.begin() + axis - 1, 0);
  tail.insert(tail.begin() + axis - 1, 0);
  frame.emit(space_to_batch_record(expanded, block, head, tail, batched["datatype"], shape), {expanded}, false);
  frame.hold_output(space_to_batch_hold(shape.size(), block));
}

// The axis of size 1 that a reshape of the model's `batched` to `shape` adds
// between the batch and the channels; nothing for any other reshape.
std::optional<int64_t> added_axis(const Shape& batched, const Shape& shape) {
  if (shape.size() != batched.size() + 1) return std::nullopt;
  for (size_t axis = 1; axis + 1 < shape.size(); ++axis) {
    Shape dropped = shape;
    dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(axis));
    if (shape[axis] == 1 && dropped == batched) return static_cast<int64_t>(axis);
  }
  return std::nullopt;
}

// A RESHAPE that adds an axis of size 1 to a space-to-batch's output, as
// TensorFlow writes a Conv1D at a fixed batch, is that EXPAND_DIMS.
void import_reshape(const Frame& frame) {
  const Shape requested = requested_shape(frame);
  const SpaceBlock* held = frame.held_input(0);
  if (held != nullptr && held->awaits_convolution) {
    const Operand given = shaping::operand(frame, 0);
    if (const auto batched = batched_shape(padded_shape(given.node), *held)) {
      const auto axis = added_axis(*batched, resolve_reshape(*batched, requested));
      if (axis && expands_in_space(given, *axis)) return expand_space_to_batch(frame, given, *axis);
    }
  }
  const auto [input, model_held] = model_operand(frame);
  add_reshape(frame, input, model_held, true, resolve_reshape(input.shape, requested));
}

void import_expand_dims(const Frame& frame) {
  const Operand given = shaping::operand(frame, 0);
  const Record axis_node = frame.input(1);
  const std::string cannot_expand = "Cannot determine dimension to expand: " + frame.name();
  if (!axis_node.has("np_tensor")) raise_value_error(cannot_expand);
  const auto rank = static_cast<int64_t>(shaping::model_shape(frame, 0, given).size());
  int64_t axis = first_known_int(axis_node, "The axis " + frame.input_name(1) + " of " + frame.layer());
  if (axis < 0) axis += rank + 1;
  if (axis < 0 || axis > rank) raise_value_error(cannot_expand);
  const SpaceBlock* held = frame.held_input(0);
  if (held != nullptr && held->awaits_convolution && expands_in_space(given, axis)) {
    return expand_space_to_batch(frame, given, axis);
  }
  const auto [input, model_held] = model_operand(frame);
  Shape shape = shaping::model_shape(frame, 0, input);
  shape.insert(shape.begin() + axis, 1);
  add_reshape(frame, input, model_held, true, shape, expanded_dimensions(shape.size() - 1, static_cast<size_t>(axis)));
}

}  // namespace

void bind_reshaping_handlers(ImporterClass& cls, HandlerNames& names) {
  def_frame_handler(cls, names, "import_RESHAPE", import_reshape);
  def_frame_handler(cls, names, "import_SQUEEZE", import_squeeze);
  def_frame_handler(cls, names, "import_EXPAND_DIMS", import_expand_dims);
}

}  // namespace zk::tflite_reader
