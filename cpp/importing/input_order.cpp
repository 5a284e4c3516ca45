#include "importing/input_order.h"

#include "core/say.h"
#include "importing/shape_math.h"

namespace zk::importing {
namespace {

// Where the written shape is the model's or its channels-last turn, the shapes
// alone do not tell the order: the line says that the order differs.
std::string reorder_line(const std::string& name, const Shape& held, const Shape& written, const Shape& own,
                         const Shape& axes) {
  const std::string feed = ": feed it the model's data transposed with perm " + shape_text(axes);
  // Data of more than four dimensions is held without its leading 1.
  const std::string dropped = held.size() == written.size() ? "" : " (its leading 1 dropped)";
  if (written == own) {
    return "WARNING: Input " + name + " is written with its shape in the model, " + shape_text(own) + dropped +
           ", but in another order, neither its own nor channels-last" + feed;
  }
  if (written == permuted(own, channels_last_axes(own.size()))) {
    return "WARNING: Input " + name + " is written with shape " + shape_text(held) + dropped +
           ", its shape in the model, " + shape_text(own) + ", channels-last, but in another order than channels-last" +
           feed;
  }
  return "WARNING: Input " + name + " is written with shape " + shape_text(held) + dropped +
         ", neither its shape in the model, " + shape_text(own) + ", nor that shape channels-last" + feed;
}

}  // namespace

Shape channels_last_axes(size_t rank) {
  Shape axes = all_axes(rank);
  if (rank >= 3) {
    axes.erase(axes.begin() + 1);
    axes.push_back(1);
  }
  return axes;
}

bool order_needs_line(const Shape& axes) {
  return axes != all_axes(axes.size()) && axes != channels_last_axes(axes.size());
}

void say_input_order(const std::string& name, const Shape& held, const Shape& axes) {
  // The axes count the model's dimensions, the leading 1 the 5-D rule cut too.
  Shape written = held;
  if (axes.size() == held.size() + 1) written.insert(written.begin(), 1);
  Shape own(written.size());
  for (size_t i = 0; i < axes.size(); ++i) own[static_cast<size_t>(axes[i])] = written[i];
  say(reorder_line(name, held, written, own, axes));
}

}  // namespace zk::importing
