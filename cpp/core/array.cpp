/*
 * Wraps numpy so that folded values take numpy's exact values and types. Each helper fetches the
 * numpy module through import, calls one of its functions and converts the result to a Shape, a
 * double or text. dtype_name builds its own name for built-in numeric types from kind and item
 * size, and asks numpy for the name of any other dtype. integer_entries checks an array's kind,
 * and for uint64 its largest entry, before flattening it to 64-bit integers. QuietNumpy saves
 * numpy's error settings when built and restores them when destroyed, so it must live across the
 * whole computation it quiets.
 */
#include "core/array.h"

#include <cstdint>
#include <exception>

#include "core/errors.h"

namespace zk {

py::module_ numpy() { return import("numpy"); }

py::object dtype(const char* name) { return numpy().attr("dtype")(name); }

py::object scalar_type(const char* name) { return numpy().attr(name); }

namespace {

// numpy's name of a built-in numeric dtype (kind and bits), which numpy itself
// computes in Python; empty for every other dtype.
std::string numeric_dtype_name(const py::dtype& type) {
  // Only type numbers up to the last complex type, plus half-precision float, are named here.
  // String, object, datetime, structured and user types return empty, so dtype_name falls back to
  // numpy's own name.
  constexpr int kLastNumeric = 16;  // NPY_CLONGDOUBLE
  constexpr int kHalf = 23;         // NPY_HALF
  if (type.num() > kLastNumeric && type.num() != kHalf) return {};
  // itemsize is in bytes, so a 4-byte float gives "float32" and a 16-byte complex gives
  // "complex128"; a bool is named "bool" whatever its size.
  const std::string bits = std::to_string(8 * type.itemsize());
  switch (type.kind()) {
    case 'b': return "bool";
    case 'i': return "int" + bits;
    case 'u': return "uint" + bits;
    case 'f': return "float" + bits;
    case 'c': return "complex" + bits;
    default: return {};
  }
}

}  // namespace

std::string dtype_name(const py::handle& array_or_dtype) {
  py::object type;
  // A dtype is used as it is and an array gives its dtype. Anything else with a dtype attribute,
  // such as a numpy scalar, gives that attribute. The rest (a scalar type, a name such as "int8")
  // goes to numpy.dtype, which raises for what it cannot read.
  if (py::isinstance<py::dtype>(array_or_dtype)) {
    type = py::reinterpret_borrow<py::object>(array_or_dtype);
  } else if (py::isinstance<py::array>(array_or_dtype)) {
    type = py::reinterpret_borrow<py::array>(array_or_dtype).dtype();
  } else {
    type = py::hasattr(array_or_dtype, "dtype") ? array_or_dtype.attr("dtype") : numpy().attr("dtype")(array_or_dtype);
  }
  // A dtype attribute may hold something that is not a dtype; then only its name attribute is
  // read.
  if (py::isinstance<py::dtype>(type)) {
    std::string name = numeric_dtype_name(py::reinterpret_borrow<py::dtype>(type));
    if (!name.empty()) return name;
  }
  return type.attr("name").cast<std::string>();
}

int64_t dtype_itemsize(const py::handle& dtype_like) {
  return numpy().attr("dtype")(dtype_like).attr("itemsize").cast<int64_t>();
}

bool is_array(const py::handle& value) { return py::isinstance<py::array>(value); }

std::optional<double> single_value(const py::handle& values) {
  // ensure makes a zero-dimensional array of size 1 from a plain number; a value it cannot convert
  // gives a null array, which counts as no single value.
  const py::array array = py::array::ensure(values);
  if (!array || array.size() != 1) return std::nullopt;
  return array.attr("item")().cast<double>();
}

Shape array_shape(const py::handle& array) { return array.attr("shape").cast<Shape>(); }

py::array as_array(const py::handle& value) { return np_call("asarray", value); }

Shape integer_entries(const py::handle& values, const std::string& owner) {
  const py::array array = as_array(values);
  const char kind = array.dtype().kind();
  // Booleans pass as integers and become 0 and 1.
  if (kind != 'i' && kind != 'u' && kind != 'b') {
    raise_value_error(owner + " holds " + dtype_name(array) + " values, not integers");
  }
  // Only uint64 can hold a value past int64, so its largest entry is checked first: 2**63 raises
  // ValueError naming that value instead of failing the cast to Shape. An empty array skips the
  // check, since numpy's max raises on an empty array.
  if (kind == 'u' && array.itemsize() == sizeof(uint64_t) && array.size() > 0) {
    const py::object largest = np_call("max", array);
    if (largest.cast<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      raise_value_error(owner + " holds " + py::str(largest).cast<std::string>() + ", past the 64-bit integer range");
    }
  }
  // ravel flattens any number of dimensions in row-major order, so a 2x3 array yields six entries.
  return np_call("ravel", array).attr("tolist")().cast<Shape>();
}

py::array as_array(const py::handle& value, const char* dtype_name) {
  return np_call("asarray", value, py::arg("dtype") = dtype(dtype_name));
}

py::array transpose(const py::handle& array, const Shape& permutation) {
  return np_call("transpose", array, py::cast(permutation));
}

py::array reshape(const py::handle& array, const Shape& shape) {
  return np_call("reshape", array, py::cast(shape));
}

// seterr returns the previous settings as a dict, kept for the destructor. The count of exceptions
// in flight at this point lets the destructor tell whether it runs during unwinding that began
// after construction.
QuietNumpy::QuietNumpy()
    : saved_(np_call("seterr", py::arg("all") = "ignore")), errors_at_start_(std::uncaught_exceptions()) {}

QuietNumpy::~QuietNumpy() noexcept(false) {
  try {
    np_call("seterr", **saved_);
  } catch (py::error_already_set&) {
    // A failure to restore the settings is rethrown only when no exception has started unwinding
    // since construction; otherwise it is dropped, so the exception already in flight does not end
    // in std::terminate.
    if (std::uncaught_exceptions() == errors_at_start_) throw;
  }
}

}  // namespace zk
