#include "mmdnn_reader/pickle_place.h"

#include <vector>

#include "mmdnn_reader/pickle_values.h"

namespace zk::mmdnn_reader {
namespace {

// Reads the stack from the bottom: a dictionary being filled lies below its
// keys and values in turn. Taken a MARK and a batch at a time, the values
// before the batch's last are whole and the dictionary is still empty; taken an
// item at a time (protocol 0), every value on the stack is still being made.
// The last value is the one being made, and a dictionary there is filled in turn.
class OpenKeys {
 public:
  void item(const py::handle& value) {
    const bool dictionary = PyDict_Check(value.ptr());
    switch (expect_) {
      case Expect::kDictionary:
        if (dictionary && levels_.empty()) open();
        return;
      case Expect::kKey:
        fresh_ = false;
        if (!PyUnicode_Check(value.ptr())) {
          expect_ = Expect::kDictionary;
          return;
        }
        levels_.back().key = py::reinterpret_borrow<py::object>(value);
        expect_ = Expect::kValue;
        return;
      case Expect::kValue:
        if (dictionary && (!levels_.back().batched || PyDict_Size(value.ptr()) == 0)) {
          open();
        } else {
          expect_ = Expect::kKey;
        }
        return;
    }
  }

  // A MARK right after a dictionary starts a batch of its items; after a key,
  // the value is being made from what follows.
  void mark() {
    if (expect_ == Expect::kKey && fresh_) levels_.back().batched = true;
    if (expect_ == Expect::kValue) expect_ = Expect::kDictionary;
    fresh_ = false;
  }

  // The keys up to the first dictionary whose key was not found.
  std::vector<py::object> keys() const {
    std::vector<py::object> found;
    for (const Level& level : levels_) {
      if (!level.key) break;
      found.push_back(level.key);
    }
    return found;
  }

 private:
  enum class Expect { kDictionary, kKey, kValue };
  struct Level {
    py::object key;
    bool batched = false;
  };

  void open() {
    levels_.emplace_back();
    expect_ = Expect::kKey;
    fresh_ = true;
  }

  std::vector<Level> levels_;
  Expect expect_ = Expect::kDictionary;
  bool fresh_ = false;  // nothing read since the last dictionary opened
};

}  // namespace

std::string unpickler_place(const py::handle& unpickler) {
  OpenKeys reader;
  for (const auto& segment : unpickler.attr("metastack")) {
    for (const auto& value : segment) reader.item(value);
    reader.mark();
  }
  for (const auto& value : unpickler.attr("stack")) reader.item(value);
  std::string place;
  const std::vector<py::object> keys = reader.keys();
  for (size_t i = 0; i < keys.size(); ++i) {
    const char* kind = i == 0 ? "layer " : i == 1 ? ", weight " : ", entry ";
    place += kind + quoted(keys[i]);
  }
  return place;
}

}  // namespace zk::mmdnn_reader
