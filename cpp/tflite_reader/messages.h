// The fixed texts the importer prints or stores as attributes.
#pragma once

namespace zk::tflite_reader::messages {

// Each text here is a printf-style format: the %s and %d fields are filled, in order, by the
// arguments its caller passes. This one takes none, and the runs of spaces inside it are printed
// as they stand.
inline constexpr const char* calc_warning =
    "WARNING: Calculations are unable to provide                 output shape, using tensor shape, which may"
    "                 be incorrect in specific cases.";
// Its one %d is the activation code found in the model.
inline constexpr const char* fuse_act_warning =
    "WARNING: Fused Activation Code %d not supported                 defaulting to no activation.";
// The %s is the operator's name.
inline constexpr const char* calc_not_implemented = "Calculation not implemented for %s";
inline constexpr const char* op_not_supported = "Operation %s not supported";
// This one takes no fields.
inline constexpr const char* multiple_subgraphs =
    "WARNING: The TFLite Importer does not support                 multiple subgraphs, the first subgraph will be "
    "imported";
inline constexpr const char* filter_not_constant =
    "WARNING: The filter for node %s is not a                     constant, so we cannot guarantee the correct"
    "                     filter shape. Additional op calculations may                     be needed.";
inline constexpr const char* missing_subgraph_names =
    "WARNING: Cannot find all provided subgraph input                 and output names in the graph, using full "
    "graph.";
// Filled with the operator's name and the node's shown name. The closing "(so is every such ...)"
// fits because say_first prints each of these warnings once per importer.
inline constexpr const char* bias_rescaled =
    "WARNING: The bias of %s node %s is not stored at input scale x filter scale; it is taken at that product"
    ", as the interpreter adds it (so is every such bias of the model)";
// Takes four fields, in order: operator name, node name, the stored axis and the bias's rank.
inline constexpr const char* bias_off_axis =
    "WARNING: The bias of %s node %s is quantized along axis %d, which a bias of rank %d does not have; it is read"
    " along its one axis, at the scale its layer adds it at (so is every such bias of the model)";
// Takes five fields. The last two %d are both the channel count, so the caller passes it twice.
inline constexpr const char* bias_longer =
    "WARNING: The bias of %s node %s holds %d values for its %d output channels; the first %d are read, as TFLite"
    " Micro reads them (so is every such bias of the model)";
inline constexpr const char* scales_without_zero_points =
    "WARNING: Tensor %s holds quantization scales but no zero points; it is read as not quantized, as TFLite Micro"
    " reads it, where LiteRT refuses the model (so is every such tensor of the model)";
// The last %d is the first zero point, the one every scale takes.
inline constexpr const char* unpaired_zero_points =
    "WARNING: Tensor %s holds quantization scales and zero points of different counts (%d and %d); every scale takes"
    " the first zero point, %d, as TFLite Micro reads them, where LiteRT refuses the model (so is every such tensor"
    " of the model)";
inline constexpr const char* transposed_sizes =
    "WARNING: %s node %s: %s; it is computed as TFLite Micro runs it, where LiteRT refuses the model (so is every"
    " such layer of the model)";
// Takes three fields: the input's shown name, the signature's text and the stored shape's text.
inline constexpr const char* open_sizes =
    "WARNING: Model input %s leaves sizes open (shape signature %s); it is converted at its stored shape %s, and the"
    " file is right for that shape only";

}  // namespace zk::tflite_reader::messages
