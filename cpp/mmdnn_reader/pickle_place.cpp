#include "mmdnn_reader/pickle_place.h"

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
  void item(const StackItem& value) {
    switch (expect_) {
      case Expect::kDictionary:
        if (value.dictionary && levels_.empty()) open();
        return;
      case Expect::kKey:
        fresh_ = false;
        if (value.text.form == TextForm::kNone) {
          expect_ = Expect::kDictionary;
          return;
        }
        levels_.back().key = value.text;
        expect_ = Expect::kValue;
        return;
      case Expect::kValue:
        if (value.dictionary && (!levels_.back().batched || value.empty)) {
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
  std::vector<TextSpan> keys() const {
    std::vector<TextSpan> found;
    for (const Level& level : levels_) {
      if (level.key.form == TextForm::kNone) break;
      found.push_back(level.key);
    }
    return found;
  }

 private:
  enum class Expect { kDictionary, kKey, kValue };
  struct Level {
    TextSpan key;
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

std::string place_of(const std::string& path, const std::vector<StackItem>& stack) {
  OpenKeys reader;
  for (const StackItem& item : stack) {
    if (item.mark) {
      reader.mark();
    } else {
      reader.item(item);
    }
  }
  std::string place;
  const std::vector<TextSpan> keys = reader.keys();
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::optional<py::str> key = text_at(path, keys[i]);
    if (!key) break;
    const char* kind = i == 0 ? "layer " : i == 1 ? ", weight " : ", entry ";
    place += kind + quoted(*key);
  }
  return place;
}

}  // namespace zk::mmdnn_reader
