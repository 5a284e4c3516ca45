#include "tflite_reader/space_block.h"

#include <vector>

#include "importing/shape_math.h"

namespace zk::tflite_reader {
std::optional<Shape> batched_shape(const Shape& shape, const SpaceBlock& held) {
  if (shape.size() != held.block.size() || held.batch >= shape.size()) return std::nullopt;
  Shape batched = shape;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (held.block[i] < 1 || shape[i] % held.block[i] != 0) return std::nullopt;
    batched[i] = shape[i] / held.block[i];
  }
  batched[held.batch] = importing::checked_multiply(shape[held.batch], importing::volume(held.block));
  return batched;
}

Shape in_space_shape(const Shape& batched, const SpaceBlock& held) {
  Shape shape = batched;
  for (size_t i = 0; i < shape.size(); ++i) shape[i] = importing::checked_multiply(shape[i], held.block[i]);
  shape[held.batch] = batched[held.batch] / importing::volume(held.block);
  return shape;
}

std::optional<SpaceBlock> carried_block(const Shape& from, const SpaceBlock& held, const Shape& to) {
  std::vector<size_t> kept_from, kept_to;
  for (size_t i = 0; i < from.size(); ++i) {
    if (from[i] != 1 || i == held.batch || held.block[i] != 1) kept_from.push_back(i);
  }
  for (size_t j = 0; j < to.size(); ++j) {
    if (to[j] != 1) kept_to.push_back(j);
  }
  if (kept_from.size() != kept_to.size()) return std::nullopt;
  SpaceBlock carried{Shape(to.size(), 1), to.size()};
  for (size_t k = 0; k < kept_from.size(); ++k) {
    if (from[kept_from[k]] != to[kept_to[k]]) return std::nullopt;
    carried.block[kept_to[k]] = held.block[kept_from[k]];
    if (kept_from[k] == held.batch) carried.batch = kept_to[k];
  }
  if (carried.batch == to.size()) return std::nullopt;
  return carried;
}

bool blocked_by(const SpaceBlock& held, const Shape& block) {
  if (held.batch != 0 || held.block.size() <= block.size()) return false;
  for (size_t i = 1; i < held.block.size(); ++i) {
    if (held.block[i] != (i <= block.size() ? block[i - 1] : 1)) return false;
  }
  return true;
}

py::dict space_to_batch_record(const std::string& input, const Shape& block, const Shape& head, const Shape& tail,
                               const py::object& datatype, const Shape& shape) {
  py::dict record;
  record["op"] = "space_to_batch";
  record["input"] = input;
  record["dilation"] = block;
  record["head"] = head;
  record["tail"] = tail;
  record["datatype"] = datatype;
  record["output_shape"] = shape;
  return record;
}

}  // namespace zk::tflite_reader
