#include "importing/improper_reshape.h"

#include <algorithm>

#include "core/errors.h"
#include "importing/shape_math.h"

namespace zk::importing {
namespace {

// The count a shape holds; -1 stands for any size, and a size below that for none.
std::string count_text(const Shape& shape) {
  if (std::any_of(shape.begin(), shape.end(), [](int64_t size) { return size < -1; })) return "no count";
  const std::string known = std::to_string(volume(shape, [](int64_t size) { return size != -1; }));
  const bool open = std::find(shape.begin(), shape.end(), int64_t{-1}) != shape.end();
  return open ? "a multiple of " + known : known;
}

}  // namespace

void raise_improper_reshape(const Shape& input, const Shape& target, const Shape& counted) {
  const std::string values = count_text(input);
  raise_value_error("Improper Reshape: the input " + shape_text(input) + " has " + values +
                    (values == "1" ? " value" : " values") + ", the target " + shape_text(target) + " gives " +
                    count_text(counted));
}

}  // namespace zk::importing
