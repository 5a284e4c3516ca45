// Where the raw bytes of the initializers lie once the message was parsed
// without them: in the model's bytes, viewed in place, or in the model file,
// each read into an array of its own, so that an array the import replaces
// (a transposed filter) gives its memory back at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/python.h"
#include "onnx_reader/raw_spans.h"

namespace zk::onnx_reader {

class RawSource {
 public:
  RawSource() = default;
  RawSource(py::bytes model_bytes, std::vector<RawSpan> spans);
  // The model file at `path` as construction opened it (`file`, whose status
  // was `opened`): reads go through that descriptor, so a file put in its place
  // later is never read.
  RawSource(py::object path, py::object file, py::object opened, std::vector<RawSpan> spans);
  // One owner closes the model file: on close() or when it goes.
  RawSource(const RawSource&) = delete;
  RawSource& operator=(const RawSource&) = delete;
  RawSource(RawSource&&) noexcept = default;
  RawSource& operator=(RawSource&& other) noexcept;
  ~RawSource();

  // The raw bytes of initializer `index` when it is `name`, as a read-only
  // buffer; None when the spans do not place it.
  py::object raw(size_t index, const std::string& name) const;
  // The size of those raw bytes, without reading them; none when the spans do not place them.
  std::optional<size_t> raw_size(size_t index, const std::string& name) const;
  // Every placed initializer of `initializers` gets its raw_data back.
  void fill(const py::handle& initializers) const;
  // Closes the model file; a later read opens it again, when it is still the
  // file that was opened.
  void close() const;

 private:
  const RawSpan* span(size_t index, const std::string& name) const;
  void close_quietly() noexcept;
  // The open model file; ValueError naming it and the tensor `name` when it is
  // no longer the file, of the size and time, that construction opened.
  const py::object& file(const std::string& name) const;

  py::object bytes_, path_;
  mutable py::object file_;
  py::object opened_;
  std::vector<RawSpan> spans_;
};

// What tells one state of a file from another: device, inode, size and the
// time of its last change, from os.stat or os.fstat.
py::tuple file_identity(const py::handle& status);

// `size` bytes of `file` (opened for reading without a buffer) from `offset`,
// read into a new read-only array of bytes; ValueError `cut_short` when the
// file ends first.
py::array read_bytes(const py::object& file, size_t offset, size_t size, const std::string& cut_short);

// A model file opened for reading, closed again with this object.
struct ModelFile {
  explicit ModelFile(const py::object& path);
  ~ModelFile();
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;
  // A regular file with bytes in it can be mapped.
  bool mappable() const { return regular && size > 0; }
  py::bytes read(const py::object& path) const;
  // The open file, left open for the caller, which then closes it.
  py::object keep();

  py::object file;
  // file_identity of the file as opened.
  py::tuple identity;
  size_t size = 0;
  bool regular = false;

 private:
  bool kept_ = false;
};

// `use` run with the bytes of `file` (a regular, non-empty file opened for
// reading), mapped rather than read; its result is returned.
py::object with_mapped_file(const py::object& file, const std::function<py::object(std::string_view)>& use);

}  // namespace zk::onnx_reader
