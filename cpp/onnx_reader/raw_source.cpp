/*
 * Gives the raw bytes of initializers from where they lie: either as a view into the model's
 * bytes, or as a read through the model file opened at construction. Each span places one
 * initializer by its index and name, and raw, raw_size and fill look spans up that way. Before
 * every read, a file-backed source checks that the open descriptor still shows the device, inode,
 * size and change time it had when opened, reopening the file by path after close. ModelFile opens
 * and identifies the file, and with_mapped_file maps it for reading.
 */
#include "onnx_reader/raw_source.h"

#include "core/array.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/memory.h"

namespace zk::onnx_reader {

RawSource::RawSource(py::bytes model_bytes, std::vector<RawSpan> spans)
    : bytes_(std::move(model_bytes)), spans_(std::move(spans)) {}

RawSource::RawSource(py::object path, py::object file, py::object opened, std::vector<RawSpan> spans)
    : path_(std::move(path)), file_(std::move(file)), opened_(std::move(opened)), spans_(std::move(spans)) {}

RawSource& RawSource::operator=(RawSource&& other) noexcept {
  // A self-move returns at once, since closing first would close the very file it keeps. Otherwise
  // this source closes its own file before taking the other's.
  if (this == &other) return *this;
  close_quietly();
  bytes_ = std::move(other.bytes_);
  path_ = std::move(other.path_);
  file_ = std::move(other.file_);
  opened_ = std::move(other.opened_);
  spans_ = std::move(other.spans_);
  return *this;
}

RawSource::~RawSource() { close_quietly(); }

// Python errors from closing are swallowed, since this runs in the destructor and in the noexcept
// move assignment.
void RawSource::close_quietly() noexcept {
  try {
    close();
  } catch (py::error_already_set&) {
  }
}

py::tuple file_identity(const py::handle& status) {
  return py::make_tuple(status.attr("st_dev"), status.attr("st_ino"), status.attr("st_size"),
                        status.attr("st_mtime_ns"));
}

const RawSpan* RawSource::span(size_t index, const std::string& name) const {
  // A span of zero bytes counts as not placed, as does an index past the spans or a span of
  // another name. So a mismatched name never reads another tensor's bytes.
  if (index >= spans_.size() || spans_[index].name != name || spans_[index].raw.size() == 0) return nullptr;
  return &spans_[index];
}

const py::object& RawSource::file(const std::string& name) const {
  const py::module_ os = import("os");
  const bool reopened = file_.attr("closed").cast<bool>();
  // After close(), the file is opened again by its path, and the identity check then tells whether
  // the path still names the same file.
  if (reopened) file_ = open_binary(path_);
  if (!file_identity(os.attr("fstat")(file_.attr("fileno")())).equal(opened_)) {
    // Only a file opened again here is closed on a mismatch; the descriptor from construction
    // stays open in file_.
    if (reopened) file_.attr("close")();
    raise_value_error(path_bytes(path_) + " changed after the importer opened it, so tensor " + name +
                      " is not read from it; make a new importer to read the file as it is now");
  }
  return file_;
}

std::optional<size_t> RawSource::raw_size(size_t index, const std::string& name) const {
  const RawSpan* found = span(index, name);
  if (found == nullptr) return std::nullopt;
  return found->raw.size();
}

py::object RawSource::raw(size_t index, const std::string& name) const {
  const RawSpan* found = span(index, name);
  if (found == nullptr) return py::none();
  const Extent& raw = found->raw;
  // With model bytes, the result is a slice of a memoryview over them, so nothing is copied.
  // Otherwise the bytes are read into a new array through the checked file.
  if (bytes_) return py::memoryview(bytes_)[py::slice(raw.bytes, raw.end, 1)];
  return read_bytes(file(name), raw.bytes, raw.size(),
                    path_bytes(path_) + " changed while it was read: tensor " + name + " lies past its end");
}

void RawSource::fill(const py::handle& initializers) const {
  const py::object to_bytes = import("builtins").attr("bytes");
  size_t index = 0;
  // `index` counts initializers in the order they are iterated, so the spans must follow that
  // order. Each placed initializer gets a bytes copy as its raw_data.
  for (const auto& tensor : initializers) {
    const py::object data = raw(index++, tensor.attr("name").cast<std::string>());
    if (!data.is_none()) tensor.attr("raw_data") = to_bytes(data);
  }
}

void RawSource::close() const {
  // A moved-from source holds no file, and a source over model bytes has nothing to close.
  if (file_ && !bytes_) file_.attr("close")();
}

py::array read_bytes(const py::object& file, size_t offset, size_t size, const std::string& cut_short) {
  py::array values = fresh_array(py::dtype::of<uint8_t>(), {static_cast<int64_t>(size)});
  const py::object into = py::memoryview(values).attr("cast")("B");
  file.attr("seek")(offset);
  // readinto may fill less than was asked, so reading carries on from the count already read. None
  // or 0 means no more bytes and raises `cut_short`. A size of 0 reads nothing.
  for (size_t read = 0; read < size;) {
    const py::object got = file.attr("readinto")(into[py::slice(read, size, 1)]);
    if (got.is_none() || got.cast<size_t>() == 0) raise_value_error(cut_short);
    read += got.cast<size_t>();
  }
  values.attr("setflags")(py::arg("write") = false);
  return std::move(values);
}

ModelFile::ModelFile(const py::object& path)
    : file(open_binary(path)) {
  try {
    const py::object status = import("os").attr("fstat")(file.attr("fileno")());
    regular = import("stat").attr("S_ISREG")(status.attr("st_mode")).cast<bool>();
    size = status.attr("st_size").cast<size_t>();
    identity = file_identity(status);
  } catch (...) {
    file.attr("close")();
    throw;
  }
}

ModelFile::~ModelFile() {
  // After keep(), closing the file is the caller's job.
  if (kept_) return;
  try {
    file.attr("close")();
  } catch (py::error_already_set&) {
  }
}

py::object ModelFile::keep() {
  kept_ = true;
  return file;
}

py::bytes ModelFile::read(const py::object& path) const { return read_model_bytes(file, path); }

py::object with_mapped_file(const py::object& file, const std::function<py::object(std::string_view)>& use) {
  const py::module_ mmap = import("mmap");
  // A length of 0 maps the whole file, which is why mappable needs a regular file of more than 0
  // bytes.
  py::object mapped = mmap.attr("mmap")(file.attr("fileno")(), 0, py::arg("access") = mmap.attr("ACCESS_READ"));
  py::object result;
  try {
    // The buffer request lives only inside the try block, so it is released before the mapping is
    // closed on either path. `use` must not keep the view past its return.
    const py::buffer_info info = py::buffer(mapped).request();
    result = use(std::string_view(static_cast<const char*>(info.ptr), static_cast<size_t>(info.size)));
  } catch (...) {
    mapped.attr("close")();
    throw;
  }
  mapped.attr("close")();
  return result;
}

}  // namespace zk::onnx_reader
