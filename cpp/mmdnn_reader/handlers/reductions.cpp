// Reductions over a constant list of axes; a mean or maximum over the two
// spatial axes is a global pooling. A reduction that drops dimensions runs on
// a four-entry shape and a reshape gives the result its final shape.
#include <algorithm>
#include <cctype>

#include "core/array.h"
#include "core/errors.h"
#include "core/placed_errors.h"
#include "mmdnn_reader/frame.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;

// The axes, checked and made distinct non-negative numbers in ascending order.
Shape normalised_axes(const py::object& values, int64_t rank) {
  Shape given;
  // Flattening through numpy ravel lets a scalar, a flat list or a nested list of axes all be
  // accepted.
  for (const auto& value : np_call("ravel", values)) given.push_back(integer_of(value));
  for (int64_t axis : given) {
    // For rank 4, the values -3 through 3 pass, while 4 and -4 are refused.
    if (std::llabs(axis) >= rank) {
      raise_assertion_error("All items in axes must be in the range (-rank(input), rank(input))");
    }
  }
  Shape sorted = given;
  std::sort(sorted.begin(), sorted.end());
  // Duplicates are checked on the raw values, so for rank 4 the pair {1, -3} passes here. Both map
  // to 1, and the find below keeps a single copy, giving {1}.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    raise_assertion_error("All items in axes must be unique");
  }
  Shape axes;
  for (int64_t axis : given) {
    const int64_t positive = axis < 0 ? axis + rank : axis;
    if (std::find(axes.begin(), axes.end(), positive) == axes.end()) axes.push_back(positive);
  }
  // Ascending order matters: import_reduce erases dimensions from the back, and the pooling test
  // compares against {1, 2}.
  std::sort(axes.begin(), axes.end());
  return axes;
}

// A reduced shape as four entries: [batch, 1, 1, rest] keeps every element.
Shape four_entry(const Shape& reduced) {
  int64_t rest = 1;
  for (size_t i = 1; i < reduced.size(); ++i) rest *= reduced[i];
  // Everything after the batch entry folds into the last entry. [2, 3, 5] gives [2, 1, 1, 15], [6]
  // gives [6, 1, 1, 1], and an empty shape gives [1, 1, 1, 1].
  return {reduced.empty() ? 1 : reduced[0], 1, 1, rest};
}

void import_reduce(const OpFrame& frame, const std::string& op_name) {
  std::string suffix = "_" + frame.op_type();
  // The lowercased op type, such as "_max", names the reduction node when a reshape follows it.
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto [input, data] = frame.producer(0);
  const auto [axes_name, axes_record] = frame.producer(1);
  // Only the form with a data tensor and an axes tensor converts.
  if (frame.input_count() != 2) {
    raise_value_error(frame.op_type() + " " + frame.name() + " of " + std::to_string(frame.input_count()) +
                      " tensors is not supported (only a reduction over constant axes converts)");
  }
  // Caffe's element-wise maximum reaches the IR as "Max" of two tensors.
  if (!axes_record.has("np_tensor")) {
    // The axes must be a constant that holds np_tensor; otherwise a KeyError for that key is
    // raised with this explanation.
    raise_placed_key_error(py::str("np_tensor"), frame.op_type() + " " + frame.name() + " reads its axes from " +
                                                     axes_name + ", which is computed at run time: an element-wise " +
                                                     "operation of two tensors does not convert, only a reduction " +
                                                     "over constant axes");
  }
  const Shape in = data.output_shape();
  Shape axes;
  try {
    axes = normalised_axes(axes_record["np_tensor"], static_cast<int64_t>(in.size()));
  } catch (py::error_already_set& error) {
    // Only assertion failures from normalised_axes become a shape failure carrying the axes and
    // input context; any other Python error propagates unchanged.
    if (!error.matches(PyExc_AssertionError)) throw;
    frame.shape_failure(frame.name(), {input}, py::str(error.value()).cast<std::string>() + " (its axes in tensor " +
                                                   axes_name + ", its input " + with_shape(input, in) + ")");
  }
  // The axes constant leaves the graph because its value is now an attribute of the node.
  frame.drop_value_node(axes_name);
  Shape shape = in;
  if (frame.flag("keep_dims") || frame.flag("keepdims")) {
    // Either spelling of the attribute keeps the rank and sets each reduced axis to 1.
    for (int64_t axis : axes) shape[axis] = 1;
  } else {
    // Axes are erased from the highest down, so earlier erasures do not shift positions still to
    // be erased. [2, 8, 8, 16] reduced over {1, 2} becomes [2, 16].
    for (auto axis = axes.rbegin(); axis != axes.rend(); ++axis) shape.erase(shape.begin() + *axis);
    // When every axis is reduced, the result is [1]. A rank-1 input [5] therefore becomes [1],
    // keeps its rank and needs no reshape.
    if (shape.empty()) shape = {1};
  }
  const bool reshaped = shape.size() != in.size();
  const std::string name = reshaped ? frame.name() + suffix : frame.name();
  // For [2, 8, 8, 16] reduced over {1, 2}, the node is named with the suffix and given the shape
  // [2, 1, 1, 16]. A reshape then yields [2, 16] under the IR name, which consumers read.
  const Shape node_shape = reshaped ? four_entry(shape) : shape;
  // Only a mean or maximum over exactly axes 1 and 2 becomes a pool. Its window spans the full
  // height and width, and rank is at least 3 because those axes passed normalisation.
  const bool pooled = (op_name == "mean_reduce" || op_name == "max_reduce") && axes == Shape{1, 2};
  if (pooled) {
    const Shape ones{1, 1, 1, 1};
    frame.add(name,
              py::dict("op"_a = op_name == "mean_reduce" ? "avg_pool" : "max_pool", "input"_a = input,
                       "size"_a = Shape{1, in.at(1), in.at(2), 1}, "stride"_a = ones, "dilation"_a = ones,
                       "output_shape"_a = node_shape),
              {input});
  } else {
    frame.add(name, py::dict("op"_a = op_name, "input"_a = input, "axes"_a = axes, "output_shape"_a = node_shape),
              {input});
  }
  if (!reshaped) return;
  const py::object target = py::cast(shape);
  frame.add(frame.name(),
            py::dict("op"_a = "reshape", "input"_a = name, "shape"_a = target, "output_shape"_a = target,
                     "maintain_format"_a = false),
            {name});
}

struct Reduction {
  const char* handler;
  const char* op;
};

// Each handler name maps to the op it emits; the binding loop below registers one handler per
// entry.
constexpr Reduction reductions[] = {{"import_Max", "max_reduce"},
                                    {"import_Mean", "mean_reduce"},
                                    {"import_Min", "min_reduce"},
                                    {"import_Prod", "prod_reduce"},
                                    {"import_Sum", "sum_reduce"}};

}  // namespace

void bind_reduction_handlers(ImporterClass& cls) {
  // Exposed with an op_name argument, so Python can run the reduction import with any op name.
  cls.def("import_reduce", [](const py::object& self, const py::object& dnn_node, const std::string& op_name) {
    import_reduce(OpFrame(self, dnn_node), op_name);
  }, py::arg("dnn_node"), py::arg("op_name"));
  for (const auto& reduction : reductions) {
    def_handler(cls, reduction.handler, [op = reduction.op](const py::object& self, const py::object& dnn_node) {
      import_reduce(OpFrame(self, dnn_node), op);
    });
  }
}

}  // namespace zk::mmdnn_reader
