// The sizes of the lists that graph expressions make, counted while the graph
// text is scanned: the parser builds a repetition ('[0] * n') or a
// comprehension ('[for i in l yield e]') entry by entry, however few bytes ask
// for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zk::nnef_reader {

class ListSizes {
 public:
  // `most`: how many entries repetitions and comprehensions may add in all.
  explicit ListSizes(int64_t most) : most_(most) {}

  // A number, a name or a text.
  void operand();
  // A list, a group or an invocation; `range` for range_of, which makes a list.
  enum class Bracket { kList, kGroup, kCall, kRange };
  // `listed` false: the entries written in it, and in what it holds, are not
  // counted among entries().
  void open(Bracket bracket, bool listed = true);
  // False when a comprehension that ends here makes too much.
  bool close();
  // Whether the bracket just closed made a list that a '*' multiplies from
  // its right ("2 * [0]"), which the parser cannot evaluate.
  bool multiplied_list() const { return multiplied_list_; }
  // "yield" of a comprehension: what came before it is iterated.
  void comprehension();
  // Any other operator; with `repeats`, a '*' that can repeat what precedes it.
  // False for a power taken of a count ("[0] * 2 ^ 40"): the count is not
  // the number written.
  bool symbol(char c, bool repeats);
  // Whether a '*' has repeated a list and awaits its count.
  bool awaits_count() const { return awaits_count_; }
  // False when the repetition makes too much.
  bool count(int64_t times);
  // The entries of every list, as written (but in lists opened with `listed`
  // false) and as repetitions and comprehensions make them.
  int64_t entries() const { return listed_ + made_; }

 private:
  struct Frame {
    Bracket bracket;
    int64_t weight;
    // Weight of what a comprehension iterates, once its "yield" is read.
    int64_t iterated;
    // Opened right after a '*' that does not repeat a list.
    bool multiplied;
    // Whether entries written in it count among entries().
    bool listed;
  };
  bool add(int64_t entries);

  int64_t most_;
  int64_t made_ = 0;
  int64_t listed_ = 0;
  size_t lists_open_ = 0;
  std::vector<Frame> frames_{Frame{Bracket::kGroup, 0, -1, false, true}};
  // The operand just read: its weight and whether '*' repeats it.
  int64_t last_ = 0;
  bool repeatable_ = false;
  bool awaits_count_ = false;
  bool counted_ = false;
  // A '*' that multiplies, in an evaluated text, awaits its right operand.
  bool multiplies_ = false;
  bool multiplied_list_ = false;
};

}  // namespace zk::nnef_reader
