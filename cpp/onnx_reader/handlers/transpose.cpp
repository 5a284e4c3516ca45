// Transpose permutes the shape and the layout tag letter by letter, so a
// channels-first tensor turned channels-last is tagged "nhwc".
#include <algorithm>
#include <vector>

#include "core/array.h"
#include "core/errors.h"
#include "core/place_notes.h"
#include "importing/shape_math.h"
#include "onnx_reader/handlers/tensor_steps.h"

namespace zk::onnx_reader {
namespace {

// The dimensions reversed without a "perm" attribute; else [0, 1, ..., rank - 1]
// with the front replaced by the attribute's entries, each axis named once.
Shape permutation_of(const NodeFrame& frame, size_t rank) {
  Shape permutation = importing::all_axes(rank);
  const auto attribute = frame.ints_attribute("perm");
  if (!attribute) return Shape(permutation.rbegin(), permutation.rend());
  const Shape& given = *attribute;
  if (given.size() > rank) {
    raise_index_error(frame.described() + ": perm " + importing::shape_text(given) + " has more entries than its input's " +
                      std::to_string(rank) + " dimensions");
  }
  for (size_t i = 0; i < given.size(); ++i) {
    if (given[i] < 0 || given[i] >= static_cast<int64_t>(rank)) {
      raise_index_error(frame.described() + ": perm " + importing::shape_text(given) + " names axis " +
                        std::to_string(given[i]) + ", not one of its input's " + std::to_string(rank) + " dimensions");
    }
    permutation[i] = given[i];
  }
  std::vector<bool> named(rank, false);
  for (const int64_t axis : permutation) {
    if (named[static_cast<size_t>(axis)]) {
      const std::string completed =
          given.size() < rank ? " (completed to " + importing::shape_text(permutation) + ")" : "";
      raise_index_error(frame.described() + ": perm " + importing::shape_text(given) + completed + " names axis " +
                        std::to_string(axis) + " twice; it is not a permutation of its input's " +
                        std::to_string(rank) + " dimensions");
    }
    named[static_cast<size_t>(axis)] = true;
  }
  return permutation;
}

// A tag of another length than the rank describes none of the dimensions: an
// operand of fewer dimensions lent it when broadcasting (a 4-D tag on 5-D data,
// which is held in the model's own order).
std::string permuted_tag(const std::string& tag, const Shape& permutation) {
  if (tag == "none" || tag.size() != permutation.size()) return "none";
  std::string permuted;
  for (const int64_t axis : permutation) permuted += tag[static_cast<size_t>(axis)];
  return permuted;
}

// Why a permutation does not convert: data of more than four dimensions is
// held without its leading 1, which a transpose must therefore keep first.
std::string moves_leading_one(const Shape& input_shape, const Shape& permutation) {
  if (input_shape.size() <= 4 || input_shape.front() != 1 || permutation.front() == 0) return "";
  return "perm " + importing::shape_text(permutation) + " moves the leading 1 of " +
         importing::shape_text(input_shape) + " from the front; the file holds data of more than four dimensions "
         "without that 1";
}

void import_transpose(const NodeFrame& frame) {
  const Operand input = frame.operand(0);
  const Shape input_shape = NodeFrame::full_shape(input);
  const Shape permutation = permutation_of(frame, input_shape.size());
  Shape output_shape;
  for (const int64_t axis : permutation) output_shape.push_back(input_shape[static_cast<size_t>(axis)]);
  py::dict record;
  record["op"] = "transpose";
  record["input"] = input.name;
  record["axes"] = permutation;
  record["datatype"] = input.node["datatype"];
  record["format"] = permuted_tag(input.node.text("format"), permutation);
  record["output_shape"] = output_shape;
  // The 5-D rule drops the leading 1, which must stay in front.
  const std::string moved = moves_leading_one(input_shape, permutation);
  const Record node = placed([&] { return frame.emit(record, {input.name}); }, [&] { return Place{moved, {}}; });
  if (node.has("base_shape")) {
    if (permutation.front() != 0) raise_five_dim_error(frame.label(), moved);
    node.set("base_axes", permutation);
    Shape axes(permutation.begin() + 1, permutation.end());
    for (int64_t& axis : axes) --axis;
    node.set("axes", axes);
  }
  pass_quantization(input, node);
  follow_quantized_axis(frame, input, node, [&](int64_t axis) {
    const auto at = std::find(permutation.begin(), permutation.end(), axis);
    return at == permutation.end() ? int64_t{-1} : static_cast<int64_t>(at - permutation.begin());
  });
  if (input.known()) store_value(node, transpose(full_value(input), permutation));
}

}  // namespace

void bind_transpose_handlers(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names, {{"Transpose", &import_transpose}});
}

}  // namespace zk::onnx_reader
