// Typed access to a node's attribute map (a Python dict owned by the graph).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/python.h"

namespace zk {

using Shape = std::vector<int64_t>;
using Names = std::vector<std::string>;

class Record {
 public:
  Record() : dict_() {}
  explicit Record(py::dict dict) : dict_(std::move(dict)) {}

  const py::dict& dict() const { return dict_; }
  bool has(const char* key) const { return dict_.contains(key); }
  // The raw value; a missing key raises Python's KeyError naming it.
  py::object operator[](const char* key) const;
  void erase(const char* key) const;

  // A value of the wrong type raises TypeError naming the key.
  template <class T>
  T get(const char* key) const {
    py::object value = (*this)[key];
    try {
      return value.template cast<T>();
    } catch (const py::cast_error&) {
      raise_wrong_type(key, value);
    }
  }
  template <class T>
  T get_or(const char* key, T fallback) const {
    return has(key) ? get<T>(key) : fallback;
  }
  template <class T>
  std::optional<T> find(const char* key) const {
    if (!has(key)) return std::nullopt;
    return get<T>(key);
  }
  template <class T>
  void set(const char* key, T&& value) const {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {
      dict_[key] = value;
    } else {
      dict_[key] = py::cast(std::forward<T>(value));
    }
  }

  std::string op() const { return get<std::string>("op"); }
  Shape output_shape() const { return get<Shape>("output_shape"); }
  Shape ints(const char* key) const { return get<Shape>(key); }
  std::string text(const char* key) const { return get<std::string>(key); }
  Names names(const char* key) const { return get<Names>(key); }

 private:
  [[noreturn]] static void raise_wrong_type(const char* key, const py::handle& value);

  py::dict dict_;
};

}  // namespace zk
