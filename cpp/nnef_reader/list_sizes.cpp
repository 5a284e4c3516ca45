/*
 * Counts, one token of the graph text at a time, how many list entries its repetitions and
 * comprehensions will make, so that a scan can refuse a text before the parser builds it. Each
 * open bracket has a frame on a stack whose weight sums what was written in it. Closing a bracket
 * adds its weight to the enclosing frame, multiplied out for a comprehension. A repetition's count
 * multiplies last_, the weight just read. Calls must follow the text's order: symbol('*') before
 * count, comprehension() at "yield", close() at the bracket's end.
 */
#include "nnef_reader/list_sizes.h"

#include <algorithm>

namespace zk::nnef_reader {

void ListSizes::operand() {
  counted_ = false;
  multiplies_ = false;
  frames_.back().weight += 1;
  // Only operands inside a list, and inside frames that all stay listed, count as written entries.
  if (lists_open_ > 0 && frames_.back().listed) ++listed_;
  last_ = 1;
  repeatable_ = false;
  awaits_count_ = false;
}

void ListSizes::open(Bracket bracket, bool listed) {
  counted_ = false;
  // A frame is listed only when its enclosing frame is too, so an unlisted bracket hides
  // everything nested in it.
  frames_.push_back(Frame{bracket, 0, -1, multiplies_, listed && frames_.back().listed});
  multiplies_ = false;
  if (bracket == Bracket::kList) ++lists_open_;
  repeatable_ = false;
  awaits_count_ = false;
}

bool ListSizes::close() {
  multiplied_list_ = false;
  // A close with only the root frame left has nothing to pop and succeeds.
  if (frames_.size() == 1) return true;
  const Frame frame = frames_.back();
  frames_.pop_back();
  if (frame.bracket == Bracket::kList) --lists_open_;
  counted_ = false;
  int64_t weight = std::max<int64_t>(1, frame.weight);
  bool fits = true;
  if (frame.iterated >= 0) {
    // Its entry once per item of what it iterates.
    const int64_t items = std::max<int64_t>(1, frame.iterated);
    const int64_t entry = std::max<int64_t>(1, frame.weight - frame.iterated);
    // The division test keeps entry * items from overflowing. For example, iterated 3 and weight 5
    // give entry 2, so the comprehension weighs 6 and charges 1 more.
    fits = items <= (most_ - made_ + weight) / entry && add(entry * items - weight);
    if (fits) weight = entry * items;
  }
  frames_.back().weight += weight;
  last_ = weight;
  repeatable_ = frame.bracket == Bracket::kList || frame.bracket == Bracket::kRange ||
                (frame.bracket == Bracket::kGroup && repeatable_);
  awaits_count_ = false;
  multiplied_list_ = frame.multiplied && repeatable_;
  return fits;
}

void ListSizes::comprehension() {
  Frame& frame = frames_.back();
  if (frame.iterated < 0) frame.iterated = frame.weight;
  repeatable_ = false;
}

bool ListSizes::symbol(char c, bool repeats) {
  // A '^' right after a count means the written number is not the real count, so the scan refuses
  // it.
  if (c == '^' && counted_) return false;
  counted_ = false;
  awaits_count_ = c == '*' && repeats && repeatable_;
  // The bracket that opens the right operand keeps what the '*' began.
  if (c != '(' && c != '[') multiplies_ = c == '*' && repeats && !repeatable_;
  // A repetition's result can be repeated again ("[0] * 2 * 3").
  if (!awaits_count_) repeatable_ = false;
  return true;
}

bool ListSizes::count(int64_t times) {
  awaits_count_ = false;
  counted_ = true;
  // Like the comprehension check, this bounds last_ * times without overflowing. For example, "[0]
  // * 4" has last_ 1 and weight 4, so it charges 3.
  if (times > 0 && last_ > (most_ - made_ + last_) / times) return false;
  const int64_t weight = last_ * times;
  if (!add(weight - last_)) return false;
  frames_.back().weight += weight - last_;
  last_ = weight;
  repeatable_ = true;
  return true;
}

bool ListSizes::add(int64_t entries) {
  // Negative growth is never subtracted, so made_ only rises. Once it passes most_, every later
  // add fails.
  if (entries > 0) made_ += entries;
  return made_ <= most_;
}

}  // namespace zk::nnef_reader
