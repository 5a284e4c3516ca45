// Convolution and box filtering: one "conv" node with the NNEF window
// arithmetic, the padding as head and tail, a transposed stored filter folded
// and a dilated filter expanded.
#include "core/array.h"
#include "core/errors.h"
#include "importing/import_budget.h"
#include "importing/shape_math.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

// The convolution layer slides over two spatial dimensions: data of a lower
// rank has fewer. A box's filter is made for 4-D data.
void check_input_rank(const std::string& name, size_t rank, bool is_box) {
  if (is_box) require_4d_data("box", name, rank, "a box becomes a convolution over the last two dimensions of 4-D data");
  if (rank >= 4) return;
  const size_t spatial = rank < 2 ? 0 : rank - 2;
  raise_value_error("conv " + name + ": a convolution of " + std::to_string(rank) + "-D data (" +
                    std::to_string(spatial) + " spatial dimension" + (spatial == 1 ? "" : "s") +
                    ") is not supported (the convolution layer slides over two spatial dimensions)");
}

// The entry of a box's `key` list ("stride", "dilation") at dimension `i`: 1
// where the list is left out or empty.
int64_t step_at(const Op& op, const char* key, size_t i) {
  if (!op.has_attr(key)) return 1;
  const Shape steps = ints_of(op.attr(key));
  return i < steps.size() ? steps[i] : 1;
}

// A box becomes a convolution over the last two dimensions of its input: a
// window that also moves over the first two cannot be one.
void check_box_window(const Op& op, const std::string& name) {
  const Shape size = ints_of(op.attr("size"));
  require_window_sizes("box", name, size);
  const py::object padding = op.has_attr("padding") ? op.attr("padding") : py::list();
  Shape dims;
  for (size_t i = 0; i < 2 && i < size.size(); ++i) {
    const bool padded = i < py::len(padding) && (as_int(padding[py::int_(i)][py::int_(0)]) != 0 ||
                                                 as_int(padding[py::int_(i)][py::int_(1)]) != 0);
    const bool steps = step_at(op, "stride", i) != 1 || step_at(op, "dilation", i) != 1;
    if (size[i] != 1 || padded || steps) dims.push_back(int64_t(i));
  }
  if (dims.empty()) return;
  raise_value_error("box " + name + ": a window over dimensions " + importing::shape_text(dims) +
                    " of its input is not supported (a box becomes a convolution over its last two dimensions)");
}

// A box filters every channel on its own: a depthwise filter of ones (divided
// by the window's size when normalized) with one group per channel.
std::string add_box_filter(const Op& op, const std::string& name, const Record& input) {
  const Shape size = ints_of(op.attr("size"));
  const int64_t channels = as_int(input["output_shape"][py::int_(1)]);
  const Shape shape{channels, 1, size.at(2), size.at(3)};
  const bool normalize = op.has_attr("normalize") && truthy(op.attr("normalize"));
  const double value = normalize ? 1.0 / double(size[2] * size[3]) : 1.0;
  const py::list dims = new_list(shape);
  op.add(name, py::dict("op"_a = "constant", "label"_a = name, "shape"_a = dims, "output_shape"_a = dims,
                        "np_tensor"_a = op.filled(name, dims, py::float_(value)),
                        "np_dtype"_a = scalar_type("float32")),
         {});
  return name;
}

// Whether a node reads `tensor`, the model gives it out, or the conv or an operation after it will read it.
bool still_read(const Op& op, const std::string& tensor) {
  return op.graph().out_degree(tensor) > 0 || read_from(op.self(), op.operation(), tensor);
}

// The filter as stored data. A transpose of stored data folds into it: its
// node becomes a constant holding the data transposed, and the data's own
// node goes when nothing else reads it.
Record stored_filter(const Op& op, const std::string& conv, const std::string& filter_name) {
  const Graph graph = op.graph();
  const Record filter = graph.node(filter_name);
  if (filter.has("np_tensor")) return filter;
  const auto kind = [](const Record& node) { return node.has("op") ? node.op() : std::string("unknown"); };
  const std::string prefix = "conv " + conv + ": its filter " + filter_name;
  if (kind(filter) != "transpose") raise_value_error(prefix + " (" + kind(filter) + ") is not stored data");
  const std::string source = filter.text("input");
  const Record data = graph.node(source);
  if (!data.has("np_tensor")) {
    raise_value_error(prefix + " is a transpose of " + source + " (" + kind(data) + "), which is not stored data");
  }
  Shape axes = ints_of(filter["axes"]);
  for (auto& axis : axes) axis = axis < 0 ? axis + int64_t(axes.size()) : axis;
  const py::array turned = transpose(data["np_tensor"], axes);
  const py::list shape = copy_list(turned.attr("shape"));
  filter.dict().attr("clear")();
  filter.dict().attr("update")(py::dict("op"_a = "constant", "shape"_a = shape, "np_dtype"_a = turned.attr("dtype"),
                                        "np_tensor"_a = turned, "output_shape"_a = shape));
  graph.remove_edge(source, filter_name);
  if (!still_read(op, source)) graph.remove_node(source);
  return filter;
}

// A bias written as a number other than 0 becomes a constant for every output channel.
py::object bias_operand(const Op& op, const py::object& bias, const std::string& name, int64_t channels) {
  if (is_text(bias) || bias.equal(py::float_(0.0))) return bias;
  const py::list shape = new_list({1, channels});
  op.add(name, py::dict("op"_a = "constant", "shape"_a = shape, "output_shape"_a = shape,
                        "np_tensor"_a = op.filled(name, shape, bias),
                        "np_dtype"_a = scalar_type("float32")),
         {});
  return py::str(name);
}

void import_conv(const Op& op, bool is_box) {
  const std::string name = op.output("output");
  const Record input = op.record("input");
  check_input_rank(name, py::len(input["output_shape"]), is_box);
  if (is_box) check_box_window(op, name);
  const std::string filter_name = is_box ? add_box_filter(op, name + "_filter", input) : op.input_name("filter");
  const Record filter = stored_filter(op, name, filter_name);
  Shape shape = ints_of(input["output_shape"]);
  const std::string input_name = op.input_name("input");
  const py::list attribs = get_sliding_window_attribs(
      op.operation(), int64_t(shape.size()) - 2,
      py::cast(Names{"bias", "border", "dilation", "groups", "padding", "stride"}));
  py::object bias = attribs[0], border = attribs[1], dilation = attribs[2], groups = attribs[3];
  py::object padding = attribs[4], stride = attribs[5];
  const py::object filter_shape = filter["output_shape"];
  if (is_box) {
    // A box's lists cover every dimension of its input; the convolution takes the last two.
    const auto spatial = [&](const py::object& list) {
      return py::len(list) == shape.size() ? py::object(copy_list(list)[py::slice(2, py::len(list), 1)]) : list;
    };
    padding = copy_list(padding)[py::slice(2, py::len(padding) + 2, 1)];
    stride = spatial(stride);
    dilation = spatial(dilation);
    groups = py::int_(0);
  }
  sliding_window_error_check(op.self(), new_list(shape), padding, stride, dilation, name, input_name, filter_shape);
  const Shape window = ints_of(filter_shape), strides = ints_of(stride), dilations = ints_of(dilation);
  if (!is_box) shape[1] = window[0];
  const bool automatic = py::len(padding) == 0;
  Shape head{0, 0, 0, 0}, tail{0, 0, 0, 0};
  for (size_t i = 2; i < shape.size(); ++i) {
    const py::object pair = automatic ? py::none() : py::object(padding[py::int_(i - 2)]);
    const WindowExtent result = window_extent(shape[i], window[i], strides[i - 2], dilations[i - 2], pair);
    shape[i] = result.extent;
    if (i < 4) {
      head[i - 1] = result.before;
      tail[i - 1] = result.after;
    }
  }
  // NNEF filters are (out, in, h, w). The expanded filter already holds the dilation: the layer then steps by 1,
  // or it would dilate the taps a second time.
  if (dilations.at(0) != 1 || dilations.at(1) != 1) {
    const py::object kernel = filter["np_tensor"];
    importer_of(op.self()).budget.charge(
        importing::spread_kernel_bytes(array_shape(kernel), dtype_itemsize(kernel.attr("dtype")), 2, 3,
                                       dilations[0], dilations[1]),
        "Conv " + name + "'s filter spread for dilation " + importing::shape_text(dilations));
    const py::object expanded =
        import("zorvane_kfm.utils").attr("pad_kernel")(kernel, dilations[0], dilations[1], "spatial_axes"_a = py::make_tuple(2, 3));
    filter.set("np_tensor", expanded);
    filter.set("output_shape", copy_list(expanded.attr("shape")));
    filter.set("shape", copy_list(expanded.attr("shape")));
    dilation = new_list(Shape(dilations.size(), 1));
  }
  bias = bias_operand(op, bias, name + "_bias", shape[1]);
  op.add(name, py::dict("op"_a = "conv", "input"_a = input_name, "filter"_a = filter_name, "bias"_a = bias,
                        "border"_a = border, "stride"_a = stride, "dilation"_a = dilation, "head"_a = new_list(head),
                        "tail"_a = new_list(tail), "groups"_a = groups, "output_shape"_a = new_list(shape)),
         {input_name, filter_name});
  if (is_text(bias)) op.graph().add_edge(bias.cast<std::string>(), name);
}

}  // namespace

void bind_conv_handlers(ImporterClass& cls) {
  cls.def("import_conv", [](py::object self, py::object operation, bool is_box) {
    import_conv(Op(std::move(self), std::move(operation)), is_box);
  }, py::arg("operation"), py::arg("is_box") = false);
  handler_names().add("import_conv");
  bind_handlers(cls, {{"import_box", [](const Op& op) { import_conv(op, true); }}});
}

}  // namespace zk::nnef_reader
