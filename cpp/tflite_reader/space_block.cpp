/*
 * Tracks a tensor that a space-to-batch moved from space into batches. A SpaceBlock holds one
 * block factor per dimension, the index of the batch dimension, and a flag for whether a
 * convolution is still awaited. The functions convert shapes between the in-space and batched
 * forms and follow a hold through squeezes, expansions and reshapes by way of a DimensionMap,
 * which gives each new dimension's source index or none. They also build the split-and-transpose
 * recipes (BlockMoves) that lay batches back into space or space into batches. space_to_batch_hold
 * starts a hold, and carried_block passes it through a dimension map.
 */
#include "tflite_reader/space_block.h"

#include <algorithm>

#include "importing/shape_math.h"

namespace zk::tflite_reader {
namespace {

// The batch and the blocked dimensions: a reshape that drops one loses where
// the batches came from.
bool carries_block(const SpaceBlock& held, size_t dimension) {
  // A dimension carries the block when it is the batch or has a factor other than 1.
  return dimension == held.batch || held.block[dimension] != 1;
}

}  // namespace

// The block covers the dimensions after the batch. Rank 4 with block {2,3} gives factors
// {1,2,3,1}, batch 0, and a convolution awaited; entries past rank-1 dimensions are dropped.
SpaceBlock space_to_batch_hold(size_t rank, const Shape& block) {
  SpaceBlock held{Shape(rank, 1), 0, true};
  for (size_t i = 0; i < block.size() && i + 1 < rank; ++i) held.block[i + 1] = block[i];
  return held;
}

bool holds_blocks(const SpaceBlock& held) {
  return std::any_of(held.block.begin(), held.block.end(), [](int64_t b) { return b > 1; });
}

// Each dimension is divided by its factor, and the batch is then multiplied by the product of all
// factors. {1,8,9,4} under {1,2,3,1} gives {6,4,3,4}. Negative sizes, sizes that do not divide, or
// a rank mismatch give nullopt.
std::optional<Shape> batched_shape(const Shape& shape, const SpaceBlock& held) {
  if (shape.size() != held.block.size() || held.batch >= shape.size()) return std::nullopt;
  Shape batched = shape;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 0 || held.block[i] < 1 || shape[i] % held.block[i] != 0) return std::nullopt;
    batched[i] = shape[i] / held.block[i];
  }
  batched[held.batch] = importing::checked_multiply(shape[held.batch], importing::volume(held.block));
  return batched;
}

// This inverts batched_shape: {6,4,3,4} under {1,2,3,1} gives {1,8,9,4}. batches_in_space checks
// that the batch divides before calling it.
Shape in_space_shape(const Shape& batched, const SpaceBlock& held) {
  Shape shape = batched;
  for (size_t i = 0; i < shape.size(); ++i) shape[i] = importing::checked_multiply(shape[i], held.block[i]);
  shape[held.batch] = batched[held.batch] / importing::volume(held.block);
  return shape;
}

// Dropped flags {false,true,false} give {0,2}.
DimensionMap squeezed_dimensions(const std::vector<bool>& dropped) {
  DimensionMap map;
  for (size_t i = 0; i < dropped.size(); ++i) {
    if (!dropped[i]) map.emplace_back(i);
  }
  return map;
}

// Rank 3 with axis 1 gives {0,none,1,2}. An axis past the rank is placed at the end.
DimensionMap expanded_dimensions(size_t rank, size_t axis) {
  DimensionMap map;
  for (size_t i = 0; i < rank; ++i) map.emplace_back(i);
  map.insert(map.begin() + static_cast<std::ptrdiff_t>(std::min(axis, rank)), std::nullopt);
  return map;
}

std::optional<DimensionMap> reshaped_dimensions(const Shape& from, const SpaceBlock& held, const Shape& to) {
  if (from.size() != held.block.size()) return std::nullopt;
  // Dimensions of size 1 holding no block come and go freely; every other one
  // must stay, in order and at its size.
  std::vector<size_t> kept;
  for (size_t i = 0; i < from.size(); ++i) {
    if (from[i] != 1 || carries_block(held, i)) kept.push_back(i);
  }
  DimensionMap map(to.size());
  // Matching runs from the back. From {6,4,3,4} to {6,4,3,1,4} gives {0,1,2,none,3}, and a
  // leftover 1 becomes a new dimension.
  for (size_t j = to.size(); j-- > 0;) {
    if (!kept.empty() && from[kept.back()] == to[j]) {
      map[j] = kept.back();
      kept.pop_back();
    } else if (to[j] != 1) {
      return std::nullopt;
    }
  }
  // A kept dimension left unmatched was merged or dropped, so the reshape is refused.
  if (!kept.empty()) return std::nullopt;
  return map;
}

std::optional<SpaceBlock> carried_block(const SpaceBlock& held, const DimensionMap& map) {
  // The batch starts at map.size() to mean not found, and new dimensions get factor 1. The result
  // is refused unless the batch and every blocked dimension survive the map.
  SpaceBlock carried{Shape(map.size(), 1), map.size(), held.awaits_convolution};
  size_t kept = 0;
  for (size_t j = 0; j < map.size(); ++j) {
    if (!map[j]) continue;
    const size_t i = *map[j];
    if (i >= held.block.size()) return std::nullopt;
    carried.block[j] = held.block[i];
    if (i == held.batch) carried.batch = j;
    if (carries_block(held, i)) ++kept;
  }
  size_t held_count = 0;
  for (size_t i = 0; i < held.block.size(); ++i) held_count += carries_block(held, i) ? 1 : 0;
  if (kept != held_count || carried.batch == map.size()) return std::nullopt;
  return carried;
}

bool blocked_by(const SpaceBlock& held, const Shape& block) {
  // {1,2,3,1} with batch 0 is blocked by {2,3}: the factors after the batch must equal the block
  // and be 1 beyond it.
  if (held.batch != 0 || held.block.size() <= block.size()) return false;
  for (size_t i = 1; i < held.block.size(); ++i) {
    if (held.block[i] != (i <= block.size() ? block[i - 1] : 1)) return false;
  }
  return true;
}

// Splitting each blocked dimension into (size/factor, factor) and moving the factor axes ahead of
// the batch lays the batches back. For {1,8,9,4} under {1,2,3,1}, the split is {1,4,2,3,3,4} and
// the axes are {2,4,0,1,3,5}, which reshape to {6,4,3,4}.
std::optional<BlockMoves> batches_laid_back(const Shape& shape, const SpaceBlock& held) {
  const auto batched = batched_shape(shape, held);
  if (!batched) return std::nullopt;
  BlockMoves laid{{}, {}, *batched};
  Shape rows, blocks;
  for (size_t i = 0; i < shape.size(); ++i) {
    rows.push_back(static_cast<int64_t>(laid.split.size()));
    if (held.block[i] == 1) {
      laid.split.push_back(shape[i]);
      continue;
    }
    laid.split.push_back(shape[i] / held.block[i]);
    blocks.push_back(static_cast<int64_t>(laid.split.size()));
    laid.split.push_back(held.block[i]);
  }
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i == held.batch) laid.axes.insert(laid.axes.end(), blocks.begin(), blocks.end());
    laid.axes.push_back(rows[i]);
  }
  return laid;
}

// The batch splits into its factors, outermost, and the remaining batches, and each factor axis
// then follows its dimension. For {6,4,3,4}, the split is {2,3,1,4,3,4} and the axes are
// {2,3,0,4,1,5}, which reshape to {1,8,9,4}.
std::optional<BlockMoves> batches_in_space(const Shape& batched, const SpaceBlock& held) {
  if (batched.size() != held.block.size() || held.batch >= batched.size()) return std::nullopt;
  if (std::any_of(batched.begin(), batched.end(), [](int64_t d) { return d < 0; })) return std::nullopt;
  const int64_t blocks = importing::volume(held.block);
  if (blocks < 1 || batched[held.batch] % blocks != 0) return std::nullopt;
  BlockMoves moves{{}, {}, in_space_shape(batched, held)};
  for (const int64_t b : held.block) {
    if (b != 1) moves.split.push_back(b);
  }
  const auto first = static_cast<int64_t>(moves.split.size());
  int64_t block_axis = 0;
  for (size_t i = 0; i < batched.size(); ++i) {
    moves.split.push_back(i == held.batch ? batched[i] / blocks : batched[i]);
    moves.axes.push_back(first + static_cast<int64_t>(i));
    if (held.block[i] != 1) moves.axes.push_back(block_axis++);
  }
  return moves;
}

Shape padded_shape(const Record& space_to_batch) {
  Shape shape = space_to_batch.output_shape();
  const Shape head = space_to_batch.ints("head"), tail = space_to_batch.ints("tail");
  // The spatial sizes gain head and tail through checked_add: {1,8,8,3} with head {1,1} and tail
  // {1,1} gives {1,10,10,3}.
  for (size_t i = 0; i < head.size() && i < tail.size() && i + 1 < shape.size(); ++i) {
    shape[i + 1] = importing::checked_add(importing::checked_add(shape[i + 1], head[i]), tail[i]);
  }
  return shape;
}

py::dict space_to_batch_record(const std::string& input, const Shape& block, const Shape& head, const Shape& tail,
                               const py::object& datatype, const Shape& shape) {
  py::dict record;
  record["op"] = "space_to_batch";
  record["input"] = input;
  // The block factors are stored under "dilation".
  record["dilation"] = block;
  record["head"] = head;
  record["tail"] = tail;
  record["datatype"] = datatype;
  record["output_shape"] = shape;
  return record;
}

}  // namespace zk::tflite_reader
