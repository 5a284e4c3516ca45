// Operations that rearrange one input: reshape, squeeze and unsqueeze (all
// "reshape" nodes), transpose and pad (a crop as a slice ahead of it).
#include <algorithm>

#include "core/errors.h"
#include "core/say.h"
#include "importing/pad_crop.h"
#include "importing/shape_math.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

constexpr const char* kCountMessage = "Invalid reshape, number of elements in reshape does not match original shape";

int64_t volume(const Shape& shape) {
  int64_t product = 1;
  for (int64_t extent : shape) product *= extent;
  return product;
}

void check(bool condition, const char* message) {
  if (!condition) raise_assertion_error(message);
}

// Runs `checks`; a failed one leaves the bare node and raises the shape error,
// which says `reason` where the checks carry no message.
template <class Checks>
void guarded(const Op& op, const std::string& name, const std::string& input_name, Checks checks,
             const std::string& reason = "") {
  try {
    checks();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_AssertionError)) throw;
    op.fail(name, {input_name}, py::str(error.value()).cast<std::string>(), reason);
  }
}

void add_reshape(const Op& op, const std::string& name, const std::string& input_name, const Shape& shape,
                 bool keep_format_flag) {
  py::dict record = reshape_record(input_name, shape);
  if (keep_format_flag) record["maintain_format"] = false;
  op.add(name, record, {input_name});
}

int64_t int_attr(const Op& op, const char* name, int64_t fallback) {
  return op.has_attr(name) ? as_int(op.attr(name)) : fallback;
}

// The shape stands for the input's dimensions from axis_start on, axis_count of
// them (-1: all that follow). In it a 0 copies the size at its place in that
// span and the last -1 takes what the other sizes leave of the span's count.
void import_reshape(const Op& op) {
  const std::string name = op.output("output");
  const Shape input = ints_of(op.record("input")["output_shape"]);
  const std::string input_name = op.input_name("input");
  const auto rank = int64_t(input.size());
  const int64_t start = int_attr(op, "axis_start", 0);
  const int64_t count = int_attr(op, "axis_count", -1);
  guarded(op, name, input_name, [&] {
    check(start >= 0 && start <= rank, "axis_start must lie within the rank of input");
    check(count >= -1 && (count == -1 || start + count <= rank), "axis_count must reach no further than the input");
  });
  const auto first = input.begin() + start;
  const auto last = count == -1 ? input.end() : first + count;
  const Shape span(first, last);
  Shape shape = ints_of(op.attr("shape"));
  for (size_t i = 0; i < shape.size() && i < span.size(); ++i) {
    if (shape[i] == 0) shape[i] = span[i];
  }
  // Sizes of 0 beside a -1 leave it no size to take.
  const auto inferred = std::find(shape.rbegin(), shape.rend(), -1);
  const int64_t others = importing::volume(shape, [](int64_t extent) { return extent != -1; });
  if (inferred != shape.rend() && others != 0) *inferred = volume(span) / others;
  if ((inferred != shape.rend() && others == 0) || volume(shape) != volume(span)) {
    say(kCountMessage);
    op.fail(name, {input_name}, kCountMessage);
  }
  Shape output(input.begin(), first);
  output.insert(output.end(), shape.begin(), shape.end());
  output.insert(output.end(), last, input.end());
  add_reshape(op, name, input_name, output, false);
}

// Why a squeeze that changes the count of values fails, in a squeeze's words:
// the first listed dimension of `input` whose size is not 1.
std::string squeezed_size_text(const Shape& input, const Shape& axes, const std::string& input_name) {
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == 1 || std::find(axes.begin(), axes.end(), int64_t(i)) == axes.end()) continue;
    return "it squeezes axis " + std::to_string(i) + " of " + input_name + " of shape " +
           importing::shape_text(input) + ", of size " + std::to_string(input[i]) +
           "; only dimensions of size 1 are squeezed";
  }
  return "";
}

void import_squeeze(const Op& op) {
  const std::string name = op.output("output");
  const Shape input = ints_of(op.record("input")["output_shape"]);
  const std::string input_name = op.input_name("input");
  const Shape axes = ints_of(op.attr("axes"));
  Shape shape;
  for (size_t i = 0; i < input.size(); ++i) {
    if (std::find(axes.begin(), axes.end(), int64_t(i)) == axes.end()) shape.push_back(input[i]);
  }
  guarded(op, name, input_name, [&] { check(volume(input) == volume(shape), kCountMessage); },
          squeezed_size_text(input, axes, input_name));
  guarded(op, name, input_name, [&] {
    for (int64_t axis : axes) check(axis < int64_t(input.size()), "All items in axes must be less than rank of input");
  });
  add_reshape(op, name, input_name, shape, true);
}

void import_unsqueeze(const Op& op) {
  const std::string name = op.output("output");
  const Shape input = ints_of(op.record("input")["output_shape"]);
  const std::string input_name = op.input_name("input");
  const Shape axes = ints_of(op.attr("axes"));
  Shape shape = input;
  for (int64_t axis : axes) {
    const int64_t size = int64_t(shape.size());
    const int64_t at = axis < 0 ? std::max<int64_t>(size + axis, 0) : std::min(axis, size);
    shape.insert(shape.begin() + at, 1);
  }
  guarded(op, name, input_name, [&] {
    check(volume(input) == volume(shape), kCountMessage);
    for (int64_t axis : axes) check(axis < int64_t(shape.size()), "All items in axes must be less than rank of output");
  });
  add_reshape(op, name, input_name, shape, false);
}

void import_transpose(const Op& op) {
  const std::string name = op.output("output");
  const Shape input = ints_of(op.record("input")["output_shape"]);
  const std::string input_name = op.input_name("input");
  const py::object axes = op.attr("axes");
  const Shape order = ints_of(axes);
  const int64_t rank = int64_t(input.size());
  guarded(op, name, input_name, [&] {
    for (int64_t axis : order) check(axis < rank && axis >= -rank, "");
    check(int64_t(order.size()) >= rank, "");
  }, "its axes " + importing::shape_text(order) + " do not order the " + std::to_string(rank) +
         " dimensions of " + input_name);
  Shape shape;
  for (int64_t i = 0; i < rank; ++i) shape.push_back(input[order[i] < 0 ? order[i] + rank : order[i]]);
  op.add(name, py::dict("op"_a = "transpose", "input"_a = input_name, "axes"_a = axes, "output_shape"_a = new_list(shape)),
         {input_name});
}

py::list pairs_of(const Shape& head, const Shape& tail) {
  py::list pairs;
  for (size_t i = 0; i < head.size(); ++i) pairs.append(py::make_tuple(head[i], tail[i]));
  return pairs;
}

// Negative amounts crop: a slice ahead of the pad cuts what they take, and
// becomes the node itself when the pad adds nothing else.
void import_pad(const Op& op) {
  const std::string name = op.output("output");
  const Shape input = ints_of(op.record("input")["output_shape"]);
  std::string input_name = op.input_name("input");
  // The pad layer fills with one value: a border that repeats the data is not what it computes.
  const std::string border = op.has_attr("border") ? py::str(op.attr("border")).cast<std::string>() : "constant";
  if (border != "constant") {
    raise_value_error("pad " + name + ": border '" + border + "' is not supported (only a constant border converts)");
  }
  const py::object padding = op.attr("padding");
  const size_t pairs = py::len(padding);
  guarded(op, name, input_name, [&] { check(input.size() == pairs, "Dimensions of padding and input do not match"); });
  // One (before, after) pair per dimension of the input.
  Shape head, tail, shape = input;
  for (size_t i = 0; i < pairs; ++i) {
    head.push_back(as_int(padding[py::int_(i)][py::int_(0)]));
    tail.push_back(as_int(padding[py::int_(i)][py::int_(1)]));
    shape[i] += head[i] + tail[i];
  }
  const py::object value = op.has_attr("value") ? op.attr("value") : py::int_(0);
  py::object kept_pairs = padding;
  if (importing::crops(head, tail)) {
    const importing::PadCrop crop = importing::split_crop(name, "pad", input, head, tail, shape);
    const std::string cut = crop.adds ? name + "_zq_crop" : name;
    op.add(cut, py::dict("op"_a = "slice", "input"_a = input_name,
                         "axes"_a = new_list(importing::all_axes(input.size())), "begin"_a = new_list(crop.begin),
                         "end"_a = new_list(crop.end), "output_shape"_a = new_list(crop.kept)),
           {input_name});
    if (!crop.adds) return;
    input_name = cut;
    head = crop.head;
    tail = crop.tail;
    kept_pairs = pairs_of(head, tail);
  }
  op.add(name, py::dict("op"_a = "pad", "input"_a = input_name, "padding"_a = kept_pairs,
                        "head"_a = py::tuple(new_list(head)), "tail"_a = py::tuple(new_list(tail)), "value"_a = value,
                        "output_shape"_a = new_list(shape)),
         {input_name});
}

}  // namespace

void bind_reshaping_handlers(ImporterClass& cls) {
  bind_handlers(cls, {{"import_reshape", import_reshape},
                      {"import_squeeze", import_squeeze},
                      {"import_unsqueeze", import_unsqueeze},
                      {"import_transpose", import_transpose},
                      {"import_pad", import_pad}});
}

}  // namespace zk::nnef_reader
