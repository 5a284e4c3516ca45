// Operators the engine lacks: each is reported by name and adds nothing.
#include <algorithm>
#include <iterator>

#include "core/say.h"
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {
namespace {

// Each name here gets the plain report handler. The same list also decides what
// reported_unsupported accepts.
constexpr const char* unsupported[] = {
    "DEPTH_TO_SPACE", "EMBEDDING_LOOKUP", "HASHTABLE_LOOKUP", "L2_POOL_2D", "LOCAL_RESPONSE_NORMALIZATION",
    "LSH_PROJECTION", "LSTM", "RELU_N1_TO_1", "RNN", "SPACE_TO_DEPTH", "SVDF", "CONCAT_EMBEDDINGS", "SKIP_GRAM",
    "CALL", "EMBEDDING_LOOKUP_SPARSE", "UNIDIRECTIONAL_SEQUENCE_RNN", "GATHER", "UNIDIRECTIONAL_SEQUENCE_LSTM",
    "BIDIRECTIONAL_SEQUENCE_RNN", "TOPK_V2", "LOG_SOFTMAX", "DELEGATE", "BIDIRECTIONAL_SEQUENCE_LSTM", "MAXIMUM",
    "ARG_MAX", "MINIMUM", "LESS", "GREATER", "GREATER_EQUAL", "LESS_EQUAL", "SELECT", "SPARSE_TO_DENSE", "TILE",
    "EQUAL", "NOT_EQUAL", "LOG", "SUM", "RSQRT", "POW", "ARG_MIN", "FAKE_QUANT", "REDUCE_PROD", "REDUCE_MAX",
    "LOGICAL_OR", "ONE_HOT", "LOGICAL_AND", "LOGICAL_NOT", "REDUCE_MIN", "FLOOR_DIV", "REDUCE_ANY", "SQUARE",
    "ZEROS_LIKE", "FLOOR_MOD", "RANGE", "SQUARED_DIFFERENCE", "MIRROR_PAD", "UNIQUE", "CEIL", "REVERSE_V2", "ADD_N",
    "GATHER_ND", "WHERE", "RANK", "REVERSE_SEQUENCE", "MATRIX_DIAG", "MATRIX_SET_DIAG", "ROUND", "IF", "WHILE",
    "NON_MAX_SUPPRESSION_V4", "NON_MAX_SUPPRESSION_V5", "SCATTER_ND", "SELECT_V2", "DENSIFY", "SEGMENT_SUM",
    "BATCH_MATMUL"};

// Kept out of the list because its handler prints the first output's name before the usual line.
constexpr const char* custom = "CUSTOM";

void report(const TFLiteImporter& importer, const Operator& op) { importer.say_not_supported(op); }

// The name of the custom operator's first output, then the usual line.
void import_custom(const TFLiteImporter& importer, const Operator& op) {
  // Reads output 0, so the custom operator is expected to have at least one output.
  say(importer.shown_name(importer.output_name(op, 0)));
  importer.say_not_supported(op);
}

}  // namespace

void bind_unsupported_handlers(ImporterClass& cls, HandlerNames& names) {
  for (const char* op : unsupported) {
    // Handler names are import_ followed by the operator name, for example import_LSTM.
    const std::string name = std::string("import_") + op;
    def_handler(cls, names, name.c_str(), &report);
  }
  // Binds import_CUSTOM to import_custom rather than report.
  def_handler(cls, names, (std::string("import_") + custom).c_str(), &import_custom);
  // Bound with cls.def instead of def_handler, so names is not passed and this handler takes one
  // argument named operator.
  cls.def("import_unknown", &report, py::arg("operator"));
}

bool reported_unsupported(const std::string& op_name) {
  // Exact string match against CUSTOM or a linear search through the list, so a name differing
  // only in case is not found.
  return op_name == custom || std::find(std::begin(unsupported), std::end(unsupported), op_name) != std::end(unsupported);
}

}  // namespace zk::tflite_reader
