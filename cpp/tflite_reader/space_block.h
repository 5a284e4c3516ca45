// Data that the model holds batched by a space-to-batch and the reader holds in
// space: the space-to-batch's own output, which waits for the convolution that
// folds it, and the result of that convolution through the steps that carry it
// to the batch-to-space that ends the chain. A result's shape is the model's
// with each blocked dimension `block` times longer and the batch the product of
// the blocks shorter.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/python.h"
#include "core/record.h"

namespace zk::tflite_reader {

struct SpaceBlock {
  Shape block;  // per dimension; 1 but for the blocked ones
  size_t batch = 0;
  // A space-to-batch's output: its node keeps its input's shape, unpadded.
  bool awaits_convolution = false;
};

// How a space-to-batch's output of `rank` dimensions, blocked by `block` from
// the dimension after the batch on, is held.
SpaceBlock space_to_batch_hold(size_t rank, const Shape& block);
// True when a block is above 1: with none, the data in space is the model's.
bool holds_blocks(const SpaceBlock& held);
// The model's shape of data held in space at `shape`; nothing when a blocked
// size is no multiple of its block or a size is open.
std::optional<Shape> batched_shape(const Shape& shape, const SpaceBlock& held);
// The shape in space of data the model holds at `batched`.
Shape in_space_shape(const Shape& batched, const SpaceBlock& held);

// Which dimension of the data before a reshape each dimension after it is: its
// index, or nothing for a dimension of size 1 the reshape adds.
using DimensionMap = std::vector<std::optional<size_t>>;
// The dimensions after dropping those marked.
DimensionMap squeezed_dimensions(const std::vector<bool>& dropped);
// The dimensions after a dimension of size 1 is added before `axis`.
DimensionMap expanded_dimensions(size_t rank, size_t axis);
// The dimensions of a reshape of batched data from `from` to `to` that only
// adds or drops dimensions of size 1 holding no block, the batch and the
// blocked ones matched from the last dimension on; nothing for any other.
std::optional<DimensionMap> reshaped_dimensions(const Shape& from, const SpaceBlock& held, const Shape& to);
// The block carried through `map`; nothing when it drops the batch or a blocked
// dimension.
std::optional<SpaceBlock> carried_block(const SpaceBlock& held, const DimensionMap& map);

// True when `held` blocks dimensions 1, 2, ... by `block` and keeps the batch first.
bool blocked_by(const SpaceBlock& held, const Shape& block);

// How data moves between space and the model's batches: reshaped to `split`
// (each blocked dimension split into its rows and its block, the batch into the
// blocks and the model's batch), transposed by `axes` and reshaped to `result`.
struct BlockMoves {
  Shape split, axes, result;
};
// A result in space at `shape` laid back into the model's batches (the blocks
// go before the batch, in its place).
std::optional<BlockMoves> batches_laid_back(const Shape& shape, const SpaceBlock& held);
// The model's batches at `batched` put in space as a batch-to-space puts them;
// nothing when a size is open or the batch no multiple of the blocks.
std::optional<BlockMoves> batches_in_space(const Shape& batched, const SpaceBlock& held);

// The shape a "space_to_batch" node's input has once padded as it pads it.
Shape padded_shape(const Record& space_to_batch);

// The record of a "space_to_batch" node: it passes its input's `shape` through
// and carries the block shape (as its dilation) and the paddings before and
// after each blocked dimension for the convolution that folds it.
py::dict space_to_batch_record(const std::string& input, const Shape& block, const Shape& head, const Shape& tail,
                               const py::object& datatype, const Shape& shape);

}  // namespace zk::tflite_reader
