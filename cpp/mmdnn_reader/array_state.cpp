/*
 * Checks numpy's pickled state of an array piece by piece, in the terms of the pickle, before
 * numpy is handed it. checked_array_state reads the 4- or 5-entry tuple, takes the shape through
 * checked_shape, resolves the element type and its item size, and runs check_span so the shape's
 * byte span is known to fit in 64 bits. The data piece is left alone there: check_array_data
 * compares it with the shape and item size only once the caller has charged the array's size.
 * for_numpy then rebuilds the tuple with the resolved dtype in place of what the pickle held.
 */
#include "mmdnn_reader/array_state.h"

#include <algorithm>

#include "core/array.h"
#include "core/errors.h"
#include "core/rank_bound.h"
#include "importing/shape_math.h"
#include "mmdnn_reader/pickle_values.h"
#include "mmdnn_reader/weight_dtype.h"

namespace zk::mmdnn_reader {
namespace {

constexpr const char* kNumpyForm = "numpy's (version 1, shape, element type, Fortran order, data)";

// A Python bool, or an integer that exact_int reads as exactly 0 or 1, passes as the Fortran-order
// flag; 2 or a float does not.
bool is_flag(const py::handle& value) {
  const std::optional<int64_t> number = exact_int(value);
  return PyBool_Check(value.ptr()) || number == 0 || number == 1;
}

// Known to be within the import's bound once the array is charged; an empty
// array may still list huge extents beside its 0.
int64_t element_count(const Shape& shape) {
  // A shape such as (0, 2^40, 2^40) holds no elements, so the early return keeps its huge extents
  // out of the product volume would take.
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
  return importing::volume(shape);
}

}  // namespace

Shape checked_shape(const py::handle& value, const std::string& array) {
  const std::string what = "the shape of " + array;
  // Only an exact tuple passes: a list or a tuple subclass is refused.
  if (!PyTuple_CheckExact(value.ptr())) raise_value_error(what + " is " + a_type_name(value) + ", not a tuple");
  // The rank is checked before any entry is read, so a long tuple is refused without walking it.
  check_rank(py::len(value), array);
  Shape shape;
  for (const auto& entry : value) {
    const std::optional<int64_t> extent = exact_int(entry);
    // The entry's index is the number of extents kept so far, so the first entry is named as entry
    // 0.
    const std::string at = " at entry " + std::to_string(shape.size());
    // The exact check refuses bool, a subclass of int, so True is not read as an extent of 1.
    if (!PyLong_CheckExact(entry.ptr())) raise_value_error(what + " holds " + a_type_name(entry) + at + ", not a dimension");
    // An empty optional means the integer does not fit in 64 bits; negative extents are refused
    // too.
    if (!extent || *extent < 0) {
      raise_value_error(what + " holds " + (extent ? std::to_string(*extent) : "an integer past 64 bits") + at +
                        ", not a dimension");
    }
    shape.push_back(*extent);
  }
  return shape;
}

// Going through Python's own tuple text gives a one-entry shape its trailing comma, "(3,)".
std::string tuple_text(const Shape& shape) { return py::str(py::tuple(py::cast(shape))).cast<std::string>(); }

void check_span(const Shape& shape, int64_t itemsize, const std::string& array) {
  int64_t bytes = itemsize;
  for (const int64_t extent : shape) {
    // Zero extents are skipped, so an empty array is measured by its other extents: itemsize 8
    // with shape (0, 2^61) gives 8 * 2^61 = 2^64, which overflows and is refused.
    if (extent != 0 && __builtin_mul_overflow(bytes, extent, &bytes)) {
      raise_value_error("the shape of " + array + " " + tuple_text(shape) +
                        " spans more than " + std::to_string(INT64_MAX) + " bytes of " + std::to_string(itemsize) +
                        "-byte elements in its extents other than 0, past what any array can describe");
    }
  }
}

ArrayState checked_array_state(const py::handle& state) {
  // Anything not an exact tuple counts as 0 entries and so falls into the same error; the entry
  // count is named only for tuples.
  const size_t entries = PyTuple_CheckExact(state.ptr()) ? py::len(state) : 0;
  if (entries != 4 && entries != 5) {
    const std::string counted = entries == 1 ? " of 1 entry" : " of " + std::to_string(entries) + " entries";
    raise_value_error("the array's state is " + a_type_name(state) + (PyTuple_CheckExact(state.ptr()) ? counted : "") +
                      ", not " + kNumpyForm);
  }
  ArrayState checked;
  checked.pieces = py::reinterpret_borrow<py::tuple>(state);
  // first is 1 for the versioned form and 0 for the older one, and every later piece is read from
  // it: with 5 entries the shape is at 1, the element type at 2, the order at 3.
  const size_t first = entries - 4;
  // In the versioned form the leading entry must read as the integer 1.
  if (first == 1 && exact_int(checked.pieces[0]) != 1) {
    raise_value_error("the array's state starts with " + a_type_name(checked.pieces[0]) + " other than 1, not " +
                      kNumpyForm);
  }
  checked.shape = checked_shape(checked.pieces[first], "the array");
  const std::optional<py::object> element = made_element_type(checked.pieces[first + 1]);
  if (!element) {
    raise_value_error("the array's element type is " + a_type_name(checked.pieces[first + 1]) +
                      ", not one made by numpy.dtype");
  }
  checked.element = *element;
  // The item size is needed before check_span, which measures the shape in bytes.
  checked.itemsize = dtype_itemsize(checked.element);
  check_span(checked.shape, checked.itemsize, "the array");
  if (!is_flag(checked.pieces[first + 2])) {
    raise_value_error("the array's Fortran order is " + a_type_name(checked.pieces[first + 2]) + ", not a boolean");
  }
  return checked;
}

void check_array_data(const ArrayState& state) {
  // The data is the last piece in either form.
  const py::handle data = state.pieces[state.pieces.size() - 1];
  const int64_t count = element_count(state.shape);
  // An object element type takes a list of exactly count objects, shape (2, 3) taking 6, and the
  // byte checks below do not apply.
  if (state.element.attr("hasobject").cast<bool>()) {
    if (!PyList_CheckExact(data.ptr())) {
      raise_value_error("the array's data is " + a_type_name(data) + ", not the list of objects its element type holds");
    }
    if (static_cast<int64_t>(py::len(data)) != count) {
      raise_value_error("the array's data lists " + std::to_string(py::len(data)) + " objects where its shape holds " +
                        std::to_string(count));
    }
    return;
  }
  const bool text = PyUnicode_CheckExact(data.ptr());
  // Text passes only when each character fits in one byte, so its length equals its byte count.
  if (!PyBytes_CheckExact(data.ptr()) && !(text && PyUnicode_KIND(data.ptr()) == PyUnicode_1BYTE_KIND)) {
    raise_value_error("the array's data is " + a_type_name(data) + (text ? " of characters past latin-1" : "") +
                      ", not bytes");
  }
  // Shape (2, 3) with 4-byte elements takes 24 bytes.
  const int64_t bytes = importing::checked_multiply(count, state.itemsize);
  if (static_cast<int64_t>(py::len(data)) != bytes) {
    raise_value_error("the array's data holds " + std::to_string(py::len(data)) +
                      " bytes where its shape and element type take " + std::to_string(bytes));
  }
}

py::tuple ArrayState::for_numpy() const {
  py::list pieces_for_numpy(pieces);
  // The element type sits third from the end in both forms, at index 2 of 5 entries or 1 of 4; the
  // copy leaves pieces as given.
  pieces_for_numpy[pieces.size() - 3] = element;
  return py::tuple(pieces_for_numpy);
}

}  // namespace zk::mmdnn_reader
