// A weight pickle read opcode by opcode as Python's unpickler reads it, before
// any of them runs: hashing a tuple nested some hundred thousand levels deep
// ends the process, numpy and repr walk a container once for every place it
// is used (a list holding the one before twice, forty times over, is 2^40
// values in 3 KB), and the unpickler sizes its memo by the largest key. Such a
// file is refused before it is unpickled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "importing/import_budget.h"
#include "mmdnn_reader/pickle_opcodes.h"

namespace zk::mmdnn_reader {

// Deeper than any weight file needs (a layer's array sits about ten levels down).
constexpr int64_t kMaxPickleNesting = 100;

// What numpy takes for a value of nested lists it makes an array of: the
// float64, and the items of every list on the way, which it keeps while it
// walks them (about 20 bytes a value).
constexpr int64_t kBytesPerValue = 32;

// What the unpickler reads beside its opcodes.
struct ScannedPickle {
  std::vector<uint64_t> frames;  // where each FRAME opcode starts
};

// ValueError naming the weight file at `path` when the pickle that starts at
// `start`
// - nests deeper than kMaxPickleNesting;
// - holds more values than `budget` has room for at kBytesPerValue each, with
//   the bytes numpy takes for its text (4 a byte) and bytes values, a
//   container or a value counted at every place it is used (the layer and
//   weight named), but a dictionary's values apart: each is a weight of its
//   own, which numpy never copies into one array with the others;
// - has calls (BUILD's __setstate__ too) that make more than `budget` has
//   room for, each counted at what it is given: kBytesPerValue a value of
//   the lists and tuples it walks and a byte for each byte of the text and
//   bytes it may copy (a dictionary, or an object a call made, counts as one
//   value with the text and bytes it was made from). Every call makes a new
//   object, so one text that the memo gives a thousand calls makes a
//   thousand copies, wherever they land (a dictionary's values too), while a
//   memo entry fetched again is the object already made;
// - calls an object it built (a tuple, a list, a number) rather than a global
//   it names;
// - holds a set, a dictionary key other than text, or an integer wider than 64
//   bits, which the unpickler would hash without bound and no weight file holds;
// - changes a container after putting it inside another, as a container that
//   holds itself is made, whose values no count bounds;
// - stores a memo entry under a key past the number of entries it stores
//   (Python 3's pickler numbers its entries from 0, Python 2's from 1), or
//   fetches one it never stored;
// - has an opcode that starts inside a frame and ends past it, or a frame
//   inside a frame;
// - names a global in text that is not UTF-8;
// - or cannot be followed to its STOP opcode (a cut argument, an unknown
//   opcode, a stack it does not have, a SETITEMS key without its value):
// what the scan cannot follow, the unpickler never sees.
ScannedPickle check_weight_pickle(const std::string& path, uint64_t start, const importing::ImportBudget& budget);

// An opcode of the pickle: the layer and weight the unpickler is making there
// ("layer 'conv1', weight 'weights'", empty before a layer), its name, the
// byte it starts at and its text argument, if any.
struct ReachedOpcode {
  std::string place;
  std::string name;
  uint64_t at = 0;
  TextSpan text;
};

// The opcode of the pickle (checked) that ends at `end` or past it, as it stands
// before it runs; nullopt when the pickle stops before.
std::optional<ReachedOpcode> opcode_reached(const std::string& path, uint64_t start, uint64_t end);

}  // namespace zk::mmdnn_reader
