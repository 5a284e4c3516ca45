// Separable convolutions and deconvolutions: one node naming the plane and
// point filters, with the window kept as the operation gives it.
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

// Index 0 is the input, 1 the plane filter and 2 the point filter in records and names below.
constexpr const char* kOperands[] = {"input", "plane_filter", "point_filter"};

// Transposed windows grow the input: (in - 1) * stride + dilated plane - padding.
int64_t deconv_extent(int64_t input, int64_t plane, int64_t stride, int64_t dilation, const py::handle& pair) {
  const int64_t dilated = (plane - 1) * dilation + 1;
  // With automatic padding the result is input times stride, so 4 with stride 2 gives 8.
  if (pair.is_none()) return input * stride;
  // Example: input 4, stride 2, plane 3, dilation 1 and padding (1, 1) give 3 * 2 + 3 - 1 - 1 = 7.
  return (input - 1) * stride + dilated - as_int(pair[py::int_(0)]) - as_int(pair[py::int_(1)]);
}

void import_separable(const Op& op, const char* op_name, bool transposed) {
  const std::string name = op.output("output");
  Names names;
  std::vector<Record> records;
  for (const char* param : kOperands) {
    records.push_back(op.record(param));
    names.push_back(op.input_name(param));
  }
  // The output starts as the input's shape, and its spatial axes start at index 2.
  Shape shape = ints_of(records[0]["output_shape"]);
  const py::list attribs = get_sliding_window_attribs(
      op.operation(), int64_t(shape.size()) - 2,
      py::cast(Names{"bias", "border", "dilation", "groups", "padding", "stride"}));
  const py::object bias = attribs[0], border = attribs[1], dilation = attribs[2], groups = attribs[3];
  const py::object padding = attribs[4], stride = attribs[5];
  const py::object plane = records[1]["output_shape"];
  sliding_window_error_check(op.self(), new_list(shape), padding, stride, dilation, name, names[0], plane);
  const Shape plane_shape = ints_of(plane), strides = ints_of(stride), dilations = ints_of(dilation);
  // The channel axis takes the point filter's first extent.
  shape[1] = as_int(records[2]["output_shape"][py::int_(0)]);
  // An empty padding list means automatic padding, so every spatial axis then gets None as its
  // pair.
  const bool automatic = py::len(padding) == 0;
  for (size_t i = 2; i < shape.size(); ++i) {
    const py::object pair = automatic ? py::none() : py::object(padding[py::int_(i - 2)]);
    // The plane filter's shape shares the input's axis layout, so it is indexed by i, while
    // strides and dilations start at i - 2.
    shape[i] = transposed ? deconv_extent(shape[i], plane_shape[i], strides[i - 2], dilations[i - 2], pair)
                          : window_extent(shape[i], plane_shape[i], strides[i - 2], dilations[i - 2], pair).extent;
  }
  // Only a bias that names a tensor joins the node's inputs; any other bias stays only in the
  // record.
  if (is_text(bias)) names.push_back(bias.cast<std::string>());
  op.add(name, py::dict("op"_a = op_name, "input"_a = names[0], "plane_filter"_a = names[1],
                        "point_filter"_a = names[2], "bias"_a = bias, "border"_a = border, "padding"_a = padding,
                        "stride"_a = stride, "dilation"_a = dilation, "groups"_a = groups,
                        "output_shape"_a = new_list(shape)),
         names);
}

}  // namespace

void bind_separable_handlers(ImporterClass& cls) {
  // Both operations share one importer, and only the op name and the transposed flag differ.
  bind_handlers(cls, {{"import_separable_conv", [](const Op& op) { import_separable(op, "separable_conv", false); }},
                      {"import_separable_deconv",
                       [](const Op& op) { import_separable(op, "separable_deconv", true); }}});
}

}  // namespace zk::nnef_reader
