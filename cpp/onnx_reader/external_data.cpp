/*
 * Reads tensor values that are stored in files beside the model. For each external tensor, the
 * code parses the location, offset and length entries and resolves the location to a real path
 * inside the model's folder. It then checks the byte range against the file size and adds the byte
 * count to a running total, which is bounded by a multiple of the size of the model's files. The
 * raw bytes of a given path, offset, length and type are read once and shared for as long as any
 * array viewing them is alive.
 */
#include "onnx_reader/external_data.h"

#include "core/array.h"
#include "core/errors.h"
#include "core/place_notes.h"
#include "core/files.h"
#include "importing/stored_data.h"
#include "onnx_reader/raw_source.h"

namespace zk::onnx_reader {
namespace {

constexpr int kExternal = 1;  // TensorProto.DataLocation.EXTERNAL

// Parses an offset or length entry. Trailing characters, a negative value or a value std::stoll
// cannot hold all end in tensor_error, so "12" gives 12 while "12k" and "-1" are refused.
int64_t number(const std::string& text, const std::string& key, const std::string& name) {
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used == text.size() && value >= 0) return value;
  } catch (const std::exception&) {
  }
  tensor_error(name, "has an external data " + key + " that is not a non-negative integer: " + text);
}

// Returns the value of the external_data entry whose key is wanted. Where the key repeats, the
// last one wins; where no entry has it, the result is the empty string.
std::string entry(const py::handle& tensor, const std::string& wanted) {
  std::string found;
  for (const auto& item : tensor.attr("external_data")) {
    if (item.attr("key").cast<std::string>() == wanted) found = item.attr("value").cast<std::string>();
  }
  return found;
}

// No file name holds a NUL byte: the system's calls refuse it.
bool holds_nul(const std::string& location) { return location.find('\0') != std::string::npos; }

// The real path of `location` in `folder` where it lies inside it, also
// through links.
std::optional<std::string> path_inside(const std::string& folder, const std::string& location) {
  // An empty folder, an empty or absolute location, and a location holding a NUL all give no path.
  if (folder.empty() || location.empty() || is_absolute(location) || holds_nul(location)) return std::nullopt;
  // Links are resolved before the containment check, so a link inside the folder that points
  // outside it is refused.
  std::string path = real_path(joined_path(folder, location));
  if (!lies_within(folder, path)) return std::nullopt;
  return path;
}

}  // namespace

// The model path starts out in sized_files_, so count_files never adds the model's own size a
// second time.
ExternalData::ExternalData(const std::string& model_path, size_t model_size)
    : folder_(path_bytes(import("os.path").attr("dirname")(path_text(model_path)))),
      input_size_(model_size),
      sized_files_{model_path} {}

// The location must stay inside the model's folder, also through links.
std::optional<std::string> ExternalData::resolve(const std::string& location) const {
  const std::optional<std::string> path = path_inside(folder_, location);
  return path && is_file(*path) ? path : std::nullopt;
}

std::string ExternalData::why_unread(const std::string& location) const {
  // The NUL test comes first because path_inside gives no path for it, and the later messages
  // could not tell that case apart.
  if (holds_nul(location)) return "holds a NUL byte: no file name does";
  const std::optional<std::string> path = path_inside(folder_, location);
  // Only a path inside the folder that does not exist is reported as missing. A directory, and
  // anything path_inside refused, gets the general message.
  if (path && !path_exists(*path)) return "does not exist in the model's folder";
  return "is not a file inside the model's folder";
}

py::array ExternalData::values(const py::handle& tensor, const py::object& datatype, const std::string& name) {
  const std::string location = entry(tensor, "location");
  const std::string offset_text = entry(tensor, "offset");
  const std::string length_text = entry(tensor, "length");
  // A missing offset starts at 0, and a missing length runs to the end of the file.
  const int64_t offset = offset_text.empty() ? 0 : number(offset_text, "offset", name);
  const std::optional<int64_t> length =
      length_text.empty() ? std::nullopt : std::optional<int64_t>(number(length_text, "length", name));
  if (folder_.empty()) {
    tensor_error(name, "keeps its data in the file \"" + location +
                           "\" beside the model; give the model by its path so that the file can be read");
  }
  const std::optional<std::string> path = resolve(location);
  if (!path) tensor_error(name, "names the data file \"" + location + "\", which " + why_unread(location));
  const auto size = static_cast<int64_t>(file_size(*path));
  // Comparing length with size - offset, rather than offset + length with size, keeps the sum from
  // overflowing. With a 100-byte file, offset 40 and length 70 is refused, since 70 > 60.
  if (offset > size || (length && *length > size - offset)) {
    tensor_error(name, "reads past the end of its data file \"" + location + "\"");
  }
  const int64_t bytes = length.value_or(size - offset);
  const int64_t itemsize = dtype_itemsize(datatype);
  // Object dtypes have no fixed element size. Otherwise, 10 bytes of float32 (itemsize 4) leave 2
  // bytes over and are refused.
  if (dtype_name(datatype) == "object" || bytes % itemsize != 0) {
    tensor_error(name, "has external data that is not a whole number of " + dtype_name(datatype) + " elements");
  }
  py::list read;
  read.append(path_text(*path));
  // The data file's size joins input_size_ once per file, before the bound is taken, so the bound
  // grows as new files are read.
  count_files(read);
  const size_t bound = importing::stored_data_bound(input_size_);
  // Every call adds its bytes, even for a range already read and cached, so two tensors naming the
  // same bytes count twice.
  referenced_ += static_cast<size_t>(bytes);
  if (referenced_ > bound) {
    tensor_error(name, "brings the external data that the model's tensors read past " + std::to_string(bound) +
                           " bytes, " + std::to_string(importing::kStoredDataTimesFileSize) +
                           " times the size of the model's files: the model reads its data too often to convert");
  }
  // The weak reference is to the bytes read, which the tensors' views keep alive.
  py::weakref& cached = read_[{*path, offset, bytes, dtype_name(datatype)}];
  // An empty weak reference means a fresh map entry. A reference whose target is gone means every
  // view of the earlier read was dropped, so the bytes are read again.
  if (!cached || cached().is_none()) {
    const ModelFile data_file{path_text(*path)};
    py::array values = read_bytes(data_file.file, static_cast<size_t>(offset), static_cast<size_t>(bytes),
                                  "Tensor " + name + " reads past the end of its data file \"" + location + "\"");
    // The cache holds the raw byte array only weakly, and callers receive a view of it in
    // datatype.
    cached = py::weakref(values);
    return values.attr("view")(datatype);
  }
  return cached().attr("view")(datatype);
}

void ExternalData::count_files(const py::list& paths) {
  for (const auto& entry : paths) {
    const std::string path = path_bytes(entry);
    if (sized_files_.insert(path).second) input_size_ += file_size(path);
  }
}

py::list ExternalData::files(const py::iterable& tensors) const {
  py::list paths;
  for (const auto& tensor : tensors) {
    // Tensors whose data is stored inline are skipped.
    if (tensor.attr("data_location").cast<int>() != kExternal) continue;
    // Errors raised while resolving carry a note naming the tensor. A location that resolves to no
    // file is left out silently, and each path is listed once, in first-seen order.
    const std::optional<std::string> path = placed([&] { return resolve(entry(tensor, "location")); }, [&] {
      const std::string name = py::str(tensor.attr("name"));
      return Place{"reading the data file location of tensor " + name, {name}};
    });
    if (path && !paths.contains(path_text(*path))) paths.append(path_text(*path));
  }
  return paths;
}

}  // namespace zk::onnx_reader
