// Batch normalization with its scale, offset, mean, variance and epsilon constants.
#include "core/array.h"
#include "mmdnn_reader/frame.h"
#include "mmdnn_reader/handlers/layer_weights.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;

// The channel count is entry 3 of the producer's output shape; a shape of fewer than four entries
// throws std::out_of_range, which bind_handlers turns into an IndexError naming the node.
void import_BatchNorm(const OpFrame& frame) {
  const std::string name = frame.name();
  const py::bytes data_format = frame.bytes("data_format");
  const auto [input, producer] = frame.producer(0);
  const py::list shape = copy_list(producer["output_shape"]);
  const int64_t channels = producer.output_shape().at(3);
  const bool weighted = frame.importer().has_weights();
  // Without a weight file, mean and variance are random values in [0, 1), and since weighted is
  // false, scale and offset fall back to ones and zeros.
  const py::object source = frame.weights_or(
      [&] { return py::dict("mean"_a = frame.random_values({channels}), "var"_a = frame.random_values({channels})); });
  const auto add_constant = [&](const char* suffix, const char* key, const py::object& values) {
    frame.importer().add_weight(name + suffix, sized_weight(name, key, values, channels), name);
  };
  // Scale is read from the weights only when a weight file exists and the node's scale flag is
  // set; otherwise 64 channels get 64 ones.
  add_constant("_scale", "scale", weighted && frame.flag("scale") ? frame.weight(source, "scale") : frame.filled(channels, 1.0));
  add_constant("_offset", "bias", weighted && frame.flag("bias") ? frame.weight(source, "bias") : frame.filled(channels, 0.0));
  add_constant("_mean", "mean", frame.weight(source, "mean"));
  add_constant("_var", "var", frame.weight(source, "var"));
  // Epsilon becomes a one-element float64 constant, so the node names it like the other four.
  frame.importer().add_weight(name + "_eps", frame.filled(1, frame.real("epsilon")), name);
  frame.add(name,
            py::dict("op"_a = "batch_normalization", "input"_a = input, "mean"_a = name + "_mean",
                     "variance"_a = name + "_var", "offset"_a = name + "_offset", "scale"_a = name + "_scale",
                     "epsilon"_a = name + "_eps", "output_shape"_a = shape, "data_format"_a = data_format),
            {input});
}

}  // namespace

// Binds the single handler import_BatchNorm through the same table form every family uses.
void bind_batchnorm_handlers(ImporterClass& cls) { bind_handlers(cls, {{"import_BatchNorm", &import_BatchNorm}}); }

}  // namespace zk::mmdnn_reader
