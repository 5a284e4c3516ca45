// Data that the model holds batched by a space-to-batch and the reader holds in
// space: a convolution that absorbed the space-to-batch, and the reshapes,
// squeezes and expand-dims between it and the batch-to-space that ends the
// chain. Such a node's shape is the model's with each blocked dimension
// `block` times longer and the batch the product of the blocks shorter.
#pragma once

#include <cstddef>
#include <optional>

#include <string>

#include "core/python.h"
#include "core/record.h"

namespace zk::tflite_reader {

struct SpaceBlock {
  Shape block;  // per dimension; 1 but for the blocked ones
  size_t batch = 0;
};

// The model's shape of data held in space at `shape`; nothing when a blocked
// size is no multiple of its block.
std::optional<Shape> batched_shape(const Shape& shape, const SpaceBlock& held);
// The shape in space of data the model holds at `batched`.
Shape in_space_shape(const Shape& batched, const SpaceBlock& held);
// The block a reshape of batched data from `from` to `to` carries on: one that
// only adds or drops dimensions of size 1 outside the batch and the blocked
// ones. Nothing for any other.
std::optional<SpaceBlock> carried_block(const Shape& from, const SpaceBlock& held, const Shape& to);
// True when `held` blocks dimensions 1, 2, ... by `block` and keeps the batch first.
bool blocked_by(const SpaceBlock& held, const Shape& block);

// The record of a "space_to_batch" node: it passes its input's `shape` through
// and carries the block shape (as its dilation) and the paddings before and
// after each blocked dimension for the convolution that folds it.
py::dict space_to_batch_record(const std::string& input, const Shape& block, const Shape& head, const Shape& tail,
                               const py::object& datatype, const Shape& shape);

}  // namespace zk::tflite_reader
