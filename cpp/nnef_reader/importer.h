// The NNEF importer. Its state lives in Python attributes of the instance
// (user_ops, with_weights, graph, nxgraph, nnef_format, input_labels,
// output_labels, log_path), so plug-ins, subclasses and callers share it.
#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "core/graph.h"
#include "core/handlers.h"
#include "core/python.h"
#include "core/record.h"
#include "importing/import_budget.h"
#include "importing/shape_math.h"

namespace zk::nnef_reader {

using namespace pybind11::literals;

// Where the model's operations read each tensor, indexed once for the
// operations list it was built from.
struct ReadIndex {
  py::object operations;
  std::unordered_map<const PyObject*, size_t> position;
  // The last position reading each tensor; past every position for the model's outputs.
  std::unordered_map<std::string, size_t> last_read;
};

struct NNEFImporter {
  // What the import makes beyond the model files' own data.
  importing::ImportBudget budget;
  ReadIndex reads;
};
using ImporterClass = py::class_<NNEFImporter>;

// The importer behind a handler's `self`.
inline NNEFImporter& importer_of(const py::handle& self) { return self.cast<NNEFImporter&>(); }

// What the scan of a graph text found: the number of entries its lists will
// hold, and the line of each name that the graph's body assigns.
struct GraphText {
  int64_t list_entries = 0;
  std::unordered_map<std::string, int64_t> assigned_lines;
};

// What the parser does with a text's strings: hands them all to Python (the
// graph's labels and attributes), or only matches its keys with tensor names
// (graph.quant's, which name no tensor unless they decode) and hands the
// strings of its invocations' arguments to Python.
enum class TextStrings { kToPython, kKeysMatched };

// ValueError naming the line when the graph text (or the quantization text,
// `name` leading the message) holds what the parser cannot survive; nothing
// when the file cannot be read (the parser reports that).
GraphText check_graph_text(const std::string& graph_file, const std::string& name = "",
                           TextStrings strings = TextStrings::kToPython);

// The registered handler names ("import_" + NNEF operation name).
HandlerNames& handler_names();

// One NNEF operation as its handler sees it, with the importer that runs it.
class Op {
 public:
  Op(py::object self, py::object operation) : self_(std::move(self)), operation_(std::move(operation)) {}

  const py::object& self() const { return self_; }
  const py::object& operation() const { return operation_; }
  Graph graph() const { return Graph(self_.attr("nxgraph")); }

  // The tensor name an output parameter names (KeyError when missing).
  std::string output(const char* param) const;
  py::object outputs(const char* param) const;
  // An input parameter's raw value: a tensor name, a literal or a list.
  py::object input(const char* param) const;
  bool has_input(const char* param) const;
  // The tensor name an input parameter names (TypeError for a literal).
  std::string input_name(const char* param) const;
  // get_node_from_graph: the live record of a named operand, or the literal.
  py::object operand(const char* param) const;
  // The operand's record; a literal has none and raises TypeError.
  Record record(const char* param) const;
  py::object attr(const char* name) const;
  bool has_attr(const char* name) const;

  // add_node with `record`, then one edge from each of `sources`.
  Record add(const std::string& name, const py::dict& record, const Names& sources) const;
  // An array of `shape` filled with `value` for node `node`, taken from the
  // import's budget first (ValueError past it).
  py::object filled(const std::string& node, const py::handle& shape, const py::handle& value,
                    const char* type = "float32") const;
  // A literal operand as a one-element constant node named `name`; gives `name`.
  std::string add_literal(const std::string& name, const py::handle& literal) const;
  // The failing node, bare, with edges from `sources`, then ShapePropagationError
  // with an AssertionError carrying `message` as its context, and `reason` (the
  // message where empty) as what the refusal says.
  [[noreturn]] void fail(const std::string& node, const Names& sources, const std::string& message,
                         const std::string& reason = "") const;

 private:
  py::object self_;
  py::object operation_;
};

// Whether the model gives out `tensor`, or `operation` or an operation after
// it (one not imported yet) reads it.
bool read_from(const py::object& self, const py::handle& operation, const std::string& tensor);

bool is_text(const py::handle& value);
// Whether `name` is one of `names`.
template <size_t N>
bool listed(const char* const (&names)[N], const std::string& name) {
  return std::any_of(std::begin(names), std::end(names), [&](const char* entry) { return name == entry; });
}
// Element-wise operations whose operands NNEF broadcasts against each other.
constexpr const char* kBroadcastingOps[] = {"add", "sub", "mul", "div", "pow", "min", "max", "prelu"};
// Python's int() of a number.
int64_t as_int(const py::handle& value);
py::list new_list(const Shape& values);
// A new list holding the items of `items`.
py::list copy_list(const py::handle& items);
Shape ints_of(const py::handle& list);
// The record of a reshape of `input` to `shape`.
py::dict reshape_record(const std::string& input, const Shape& shape);

[[noreturn]] void raise_shape_error(const py::object& self, const std::string& node, const Names& sources,
                                    const std::string& message, const std::string& reason = "");

using Handler = std::function<void(const Op&)>;
struct HandlerEntry {
  const char* name;
  Handler handler;
};
// Binds every entry as a method taking `operation` and registers it for dispatch.
void bind_handlers(ImporterClass& cls, std::initializer_list<HandlerEntry> entries);
// Binds a shared body that takes the operation and one more argument.
template <class Body>
void bind_body(ImporterClass& cls, const char* name, const char* extra, Body body) {
  cls.def(name, [body](py::object self, py::object operation, py::object argument) {
    body(Op(std::move(self), std::move(operation)), argument);
  }, py::arg("operation"), py::arg(extra));
}

// Sliding-window helpers shared by the window handlers.
py::list get_sliding_window_attribs(const py::object& operation, int64_t length, const py::object& attribs);
void sliding_window_error_check(const py::object& self, const py::object& output_shape, const py::object& padding,
                                const py::object& stride, const py::object& dilation, const std::string& node_name,
                                const std::string& input_name, const py::object& conv_filter);
// The NNEF automatic or explicit window arithmetic of one dimension: the new
// extent and, for automatic padding, the (before, after) pair.
struct WindowExtent {
  int64_t extent;
  int64_t before, after;
};
WindowExtent window_extent(int64_t input, int64_t window, int64_t stride, int64_t dilation, const py::handle& pair);
// ValueError naming the node `name` of operation `op` unless its data is 4-D,
// the only data its layer slides over (`layer` says how).
void require_4d_data(const std::string& op, const std::string& name, size_t rank, const std::string& layer);
// ValueError naming the node `name` of operation `op` when a window `size` has
// an entry below 1: no layer computes an empty or negative window.
void require_window_sizes(const std::string& op, const std::string& name, const Shape& size);

// Where a 4-D pool's window lies: the dimensions of its NNEF input that it
// moves over (its size, stride or padding is not 1, 1 and none there), and its
// padding before and after every dimension.
struct PoolWindow {
  Shape dims;
  Shape before, after;
  bool within(std::initializer_list<int64_t> allowed) const;
};
PoolWindow pool_window(const Record& node);

py::list calc_binary_output(const py::object& self, const std::string& node_name, const py::object& node_x,
                            const py::object& node_y, const std::string& x_name, const std::string& y_name);

// The entries of a per-dimension list moved from one layout to another; only
// the batch ("n") and channel ("c") letters are placed by name.
py::list convert_format_list(const py::handle& convert_list, const std::string& in_format,
                             const std::string& out_format);
// Filters already turned channels-last, so that a shared filter turns once.
using Converted = std::set<std::string>;
void convert_conv(const py::object& self, const Record& node, Converted& filters);
void convert_variable(const Record& node);

// Channels-first to channels-last, and back.
inline const Shape kToLast{0, 2, 3, 1}, kToFirst{0, 3, 1, 2};
using importing::permuted;
// Every operand key of `reader` that names `from` names `to` afterwards.
void rename_operand(const Record& reader, const std::string& from, const std::string& to);
// `reader` reads `to` where it read `from`: its keys and its edge.
void move_reader(const Graph& graph, const std::string& reader, const std::string& from, const std::string& to);

// Operands of lower rank of broadcasting operations (lower_ranks.cpp).
// The shape, in NNEF's order, that an operand of `shape` takes beside a
// broadcasting result of `rank` dimensions, channels-last or not; none where
// the layers, lining it up from the last dimension, read it as NNEF does from the first.
std::optional<Shape> lined_up_shape(const Shape& shape, size_t rank, bool channels_last);
// The reshape (its name, after `reader`'s parameter, and record) through which
// data `operand` reaches `reader` lined up; none for constants and where it
// lines up as it stands.
struct LinedUpData {
  std::string name;
  py::dict record;
};
std::optional<LinedUpData> lined_up_data(const Graph& graph, const std::string& reader, const std::string& param,
                                         const std::string& operand, size_t rank, bool channels_last);
// After the channels-last walk (`order`, `outputs` the model's outputs,
// `nnef_ordered` the 4-D nodes whose data stayed in NNEF's order): every
// constant takes the shape its broadcasting readers need, and a [1, N] one read
// by all as N values becomes those values.
void shape_constants(const py::object& self, const Names& order, const std::set<std::string>& outputs,
                     const std::set<std::string>& nnef_ordered);

// Families of handlers and the passes bind themselves here.
void bind_core(ImporterClass& cls);
void bind_conversion(ImporterClass& cls);
void bind_node_conversions(ImporterClass& cls);
void bind_broadcast(ImporterClass& cls);
void bind_window_helpers(ImporterClass& cls);
void bind_relabelling(ImporterClass& cls);
void bind_elementwise_handlers(ImporterClass& cls);
void bind_conv_handlers(ImporterClass& cls);
void bind_pooling_handlers(ImporterClass& cls);
void bind_separable_handlers(ImporterClass& cls);
void bind_reduce_handlers(ImporterClass& cls);
void bind_reshaping_handlers(ImporterClass& cls);
void bind_slicing_handlers(ImporterClass& cls);
void bind_joining_handlers(ImporterClass& cls);
void bind_dense_handlers(ImporterClass& cls);
void bind_normalization_handlers(ImporterClass& cls);
void bind_source_handlers(ImporterClass& cls);
void bind_unknown_handler(ImporterClass& cls);

}  // namespace zk::nnef_reader
