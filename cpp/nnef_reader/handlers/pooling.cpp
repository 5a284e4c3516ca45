// Pooling and sampling windows over every dimension of the input; the two
// spatial dimensions carry the padding as head and tail, and a pool keeps the
// padding of every dimension, for the pass to place its window.
#include <algorithm>

#include "core/errors.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

struct Window {
  py::object border, dilation, padding, stride;
  Shape shape;          // the output shape
  Shape before, after;  // the padding of every dimension
  Shape head{0, 0, 0, 0}, tail{0, 0, 0, 0};

  bool pads() const {
    return std::any_of(before.begin(), before.end(), [](int64_t n) { return n != 0; }) ||
           std::any_of(after.begin(), after.end(), [](int64_t n) { return n != 0; });
  }
  py::list pairs() const {
    py::list list;
    for (size_t i = 0; i < before.size(); ++i) list.append(py::make_tuple(before[i], after[i]));
    return list;
  }
};

// The window attributes, checked, and the output shape with the padding of every dimension.
Window slide(const Op& op, const std::string& name, const std::string& input_name, const Shape& input) {
  const py::list attribs = get_sliding_window_attribs(op.operation(), int64_t(input.size()),
                                                      py::cast(Names{"border", "dilation", "padding", "stride"}));
  Window window{attribs[0], attribs[1], attribs[2], attribs[3], input, Shape(input.size()), Shape(input.size())};
  sliding_window_error_check(op.self(), new_list(input), window.padding, window.stride, window.dilation, name,
                             input_name, py::none());
  const Shape size = ints_of(op.attr("size")), strides = ints_of(window.stride), dilations = ints_of(window.dilation);
  const bool automatic = py::len(window.padding) == 0;
  for (size_t i = 0; i < input.size(); ++i) {
    const py::object pair = automatic ? py::none() : py::object(window.padding[py::int_(i)]);
    const WindowExtent result = window_extent(input[i], size.at(i), strides.at(i), dilations.at(i), pair);
    window.shape[i] = result.extent;
    window.before[i] = result.before;
    window.after[i] = result.after;
    if (i == 2 || i == 3) {
      window.head[i - 1] = result.before;
      window.tail[i - 1] = result.after;
    }
  }
  return window;
}

// A pool over a "constant" border takes the padding's zeros into its windows
// (an average counts them, a maximum compares them), which the writer's
// pooling layer leaves out: the zeros come from a pad node ahead of it.
bool reads_padding_zeros(const Window& window) {
  return is_text(window.border) && window.border.cast<std::string>() == "constant" && window.pads();
}

std::string add_zero_padding(const Op& op, const std::string& name, const std::string& input_name,
                             const Shape& input, Window& window) {
  Shape padded = input;
  for (size_t i = 0; i < input.size(); ++i) padded[i] += window.before[i] + window.after[i];
  op.add(name + "_pad", py::dict("op"_a = "pad", "input"_a = input_name, "padding"_a = window.pairs(),
                                 "head"_a = py::tuple(new_list(window.before)),
                                 "tail"_a = py::tuple(new_list(window.after)), "value"_a = 0.0,
                                 "output_shape"_a = new_list(padded)),
         {input_name});
  window.before = window.after = Shape(input.size(), 0);
  window.head = window.tail = Shape{0, 0, 0, 0};
  return name + "_pad";
}

void import_pool(const Op& op, const py::object& op_name) {
  const std::string name = op.output("output");
  const Record input = op.record("input");
  std::string input_name = op.input_name("input");
  const Shape input_shape = ints_of(input["output_shape"]);
  require_4d_data(op_name.cast<std::string>(), name, input_shape.size(),
                  "the pooling layer slides over two dimensions of 4-D data");
  require_window_sizes(op_name.cast<std::string>(), name, ints_of(op.attr("size")));
  Window window = slide(op, name, input_name, input_shape);
  // The writer's pooling layer has no dilation.
  for (int64_t step : ints_of(window.dilation)) {
    if (step != 1) raise_value_error(op_name.cast<std::string>() + " " + name + ": dilated pooling is not supported");
  }
  if (reads_padding_zeros(window)) {
    input_name = add_zero_padding(op, name, input_name, input_shape, window);
  }
  op.add(name, py::dict("op"_a = op_name, "input"_a = input_name, "size"_a = op.attr("size"),
                        "border"_a = window.border, "stride"_a = window.stride, "dilation"_a = window.dilation,
                        "head"_a = new_list(window.head), "tail"_a = new_list(window.tail),
                        "padding"_a = window.pairs(), "output_shape"_a = new_list(window.shape)),
         {input_name});
}

// The padding of a sample's window goes to a pad node ahead of it.
void import_sample(const Op& op) {
  const std::string name = op.output("output");
  const Record input = op.record("input");
  const std::string input_name = op.input_name("input");
  const Shape input_shape = ints_of(input["output_shape"]);
  const Window window = slide(op, name, input_name, input_shape);
  std::string source = input_name;
  if (window.pads() && input_shape.size() != 4) {
    raise_value_error("sample " + name + ": a padded window over " + std::to_string(input_shape.size()) +
                      "-D data is not supported (its pad covers dimensions 2 and 3 of 4-D data)");
  }
  if (window.head != Shape{0, 0, 0, 0} || window.tail != Shape{0, 0, 0, 0}) {
    source = name + "_pad";
    Shape padded = input_shape;
    padded[2] += window.head[1] + window.tail[1];
    padded[3] += window.head[2] + window.tail[2];
    op.add(source, py::dict("op"_a = "pad", "input"_a = input_name, "head"_a = py::tuple(new_list(window.head)),
                            "tail"_a = py::tuple(new_list(window.tail)), "value"_a = 0,
                            "output_shape"_a = new_list(padded)),
           {input_name});
  }
  op.add(name, py::dict("op"_a = "sample", "input"_a = source, "size"_a = op.attr("size"), "border"_a = window.border,
                        "stride"_a = window.stride, "dilation"_a = window.dilation,
                        "output_shape"_a = new_list(window.shape)),
         {source});
}

void import_avg_pool(const Op& op) { import_pool(op, py::str("avg_pool")); }
void import_max_pool(const Op& op) { import_pool(op, py::str("max_pool")); }

}  // namespace

void bind_pooling_handlers(ImporterClass& cls) {
  bind_body(cls, "import_pool", "op_name", &import_pool);
  bind_handlers(cls, {{"import_avg_pool", import_avg_pool},
                      {"import_max_pool", import_max_pool},
                      {"import_sample", import_sample}});
}

}  // namespace zk::nnef_reader
