/*
 * Marks nodes a reader made by "_zq" in their names, and restates an exception's texts in the
 * model's terms. Each made node a text names is traced breadth-first along its successors to the
 * model node it serves. Names are then replaced longest first, so "Node X" phrases become the
 * layer or constant made for that node. Tensor names built for unnamed or repeated tensors are
 * shown as "#N" or "base (tensor N)". A note is appended for each served node whose made node is
 * still mentioned.
 */
#include "importing/made_names.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <regex>
#include <unordered_set>
#include <vector>

namespace zk::importing {
namespace {

const char kMade[] = "_zq";

// How lines say the tensor node `name` (one stored without a name, or under a
// name an earlier tensor bears); nothing for another made name.
std::optional<std::string> model_tensor(const std::string& name) {
  // The lazy base stops at the first of one or more _zq_dupN suffixes, and the last index wins.
  // For example, "w_zq_dup2" gives "w (tensor 2)", and "tensor_zq_5_zq_dup3" gives "#3".
  static const std::regex repeated("(.*?)((?:_zq_dup\\d+)+)");
  static const std::regex unnamed("tensor_zq_(\\d+)");
  std::smatch found;
  if (std::regex_match(name, found, repeated)) {
    const std::string index = found[2].str().substr(found[2].str().rfind("_zq_dup") + 7);
    std::smatch stored;
    const std::string base = found[1].str();
    if (std::regex_match(base, stored, unnamed)) return "#" + index;
    return base + " (tensor " + index + ")";
  }
  if (std::regex_match(name, found, unnamed)) return "#" + found[1].str();
  // Other made names give nothing, while a model's own name comes back unchanged. That is why
  // callers can use has_value to accept either kind.
  if (made_name(name)) return std::nullopt;
  return name;
}

// The model's name a made name begins with, before the words of its step.
std::string name_before_steps(const std::string& name) {
  // For example, "conv1_bn_epsilon_zq3" gives "conv1". An empty prefix, or no match, keeps the
  // whole name.
  static const std::regex served(
      "^(.*?)(?:_(?:bn_epsilon|mean_reduction|post_nchw_transpose|pre_nchw_transpose|preact))?_zq");
  std::smatch found;
  std::regex_search(name, found, served);
  return found[1].length() > 0 ? found[1].str() : name;
}

// Where `text` calls `made` a node ("Node NAME", its op in brackets if given),
// said as the layer or constant (`kind`) the conversion makes for `node`.
std::string said_as_made_for(const std::string& text, const std::string& made, const std::string& kind,
                             const std::string& node) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(made); at != std::string::npos; at = text.find(made, at + 1)) {
    // A match counts only when "Node " or "node " stands right before it with no word character
    // before that. Its start must also lie at least five characters past already rewritten text.
    if (at < from + 5 || text.compare(at - 4, 4, "ode ") != 0 || (text[at - 5] != 'N' && text[at - 5] != 'n') ||
        (at > 5 && (std::isalnum(static_cast<unsigned char>(text[at - 6])) || text[at - 6] == '_'))) {
      continue;
    }
    const auto ends_word = [&](size_t end) {
      return end == text.size() || std::string(" \t\n\r\f\v:;,.)").find(text[end]) != std::string::npos;
    };
    size_t end = at + made.size();
    std::string op;
    // An optional " (op)" that starts lowercase and ends a word joins the replaced span. For
    // example, "Node x_zq1 (conv2d): bad" becomes "The conv2d layer the conversion makes for node
    // conv: bad".
    if (text.compare(end, 2, " (") == 0) {
      size_t close = end + 2;
      while (close < text.size() && (std::islower(static_cast<unsigned char>(text[close])) ||
                                     std::isdigit(static_cast<unsigned char>(text[close])) || text[close] == '_')) {
        ++close;
      }
      if (close < text.size() && text[close] == ')' && close > end + 2 &&
          std::islower(static_cast<unsigned char>(text[end + 2])) && ends_word(close + 1)) {
        op = text.substr(end + 2, close - end - 2);
        end = close + 1;
      }
    }
    // A name followed by more word characters is part of a longer name, so it is left alone.
    if (!ends_word(end)) continue;
    const std::string what = kind == "layer" && !op.empty() ? op + " layer" : kind;
    out += text.substr(from, at - 5 - from) + (text[at - 5] == 'N' ? "The " : "the ") + what +
           " the conversion makes for node " + node;
    from = end;
  }
  return out + text.substr(from);
}

// The first node met from `name` along its successors (`name` first) that
// `wanted` takes.
template <class Wanted>
std::optional<std::string> first_from(const Graph& graph, const std::string& name, const Wanted& wanted) {
  std::vector<std::string> waiting = {name};
  std::unordered_set<std::string> seen = {name};
  // The search is breadth-first; `seen` stops cycles from revisiting nodes, and `name` itself is
  // tested first.
  for (size_t next = 0; next < waiting.size(); ++next) {
    if (wanted(waiting[next])) return waiting[next];
    for (const auto& after : graph.successors(waiting[next])) {
      if (seen.insert(after).second) waiting.push_back(after);
    }
  }
  return std::nullopt;
}

// The words of `text` of a made name's form, a full stop ending a sentence left out.
std::vector<std::string> made_names_formed(const std::string& text) {
  // A match is a run of characters around "_zq", bounded by whitespace, quotes, brackets and the
  // listed punctuation. Trailing dots are trimmed, so "y_zq_dup2." gives "y_zq_dup2".
  static const std::regex formed("[^\\s'\"(),:;\\[\\]]*_zq[^\\s'\"(),:;\\[\\]]*");
  std::vector<std::string> names;
  for (auto found = std::sregex_iterator(text.begin(), text.end(), formed); found != std::sregex_iterator(); ++found) {
    std::string name = found->str();
    name.erase(name.find_last_not_of('.') + 1);
    names.push_back(name);
  }
  return names;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a `to` containing `from` is not replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

bool made_name(const std::string& name) { return name.find(kMade) != std::string::npos; }

std::string served_node(const Graph& graph, const std::string& name) {
  return first_from(graph, name, [](const std::string& node) { return !made_name(node); }).value_or(name);
}

void say_made_names_in_refusal(py::error_already_set& error, const py::object& graph) {
  // Only Exception subclasses are restated; a None graph leaves the error as it is.
  if (graph.is_none() || !error.matches(PyExc_Exception)) return;
  try {
    say_made_names(error.value(), Graph(graph));
  } catch (py::error_already_set&) {
    // A graph the names cannot be walked in: the refusal stands as it is.
  }
}

void say_made_names(const py::object& value, const Graph& graph) {
  const py::object message = py::getattr(value, "message", py::none());
  // The message attribute is used when it is a str; otherwise a str first argument is used.
  const bool own_message = PyUnicode_Check(message.ptr());
  const py::tuple args = value.attr("args");
  py::list notes = py::hasattr(value, "__notes__") ? py::list(value.attr("__notes__")) : py::list();
  std::vector<std::string> texts;
  if (own_message) {
    texts.push_back(message.cast<std::string>());
  } else if (py::len(args) > 0 && PyUnicode_Check(args[0].ptr())) {
    texts.push_back(args[0].cast<std::string>());
  }
  for (const auto& note : notes) {
    if (PyUnicode_Check(note.ptr())) texts.push_back(note.cast<std::string>());
  }
  if (std::none_of(texts.begin(), texts.end(), [](const std::string& text) { return made_name(text); })) return;
  // Each made node the texts name, longest first (one may begin another), with
  // the model's node it serves and, for a node of a reader's own steps, what it is.
  struct Made {
    std::string name, served, kind;
  };
  std::vector<Made> made;
  std::vector<std::string> held;
  for (const auto& node : graph.object().attr("nodes")) {
    if (!PyUnicode_Check(node.ptr())) continue;
    const std::string name = node.cast<std::string>();
    if (!made_name(name)) continue;
    // Only made nodes that some text mentions are restated.
    if (std::none_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(name) != t.npos; })) {
      continue;
    }
    held.push_back(name);
    // A made tensor maps straight to how the model shows it. With no kind, it is only replaced and
    // gets no note.
    if (const auto tensor = model_tensor(name)) {
      made.push_back({name, *tensor, ""});
      continue;
    }
    // The search finds the first successor that is either a model node or a made tensor. Without
    // one, the name's prefix before its step words is used.
    const auto served = first_from(graph, name, [](const std::string& node) { return model_tensor(node).has_value(); });
    const auto shown = served ? model_tensor(*served) : std::nullopt;
    made.push_back({name, shown ? *shown : name_before_steps(name),
                    graph.node(name).op() == "constant" ? "constant" : "layer"});
  }
  // Tensors of a made name the graph lacks (one the reader had not imported yet).
  std::unordered_set<std::string> formed;
  for (const std::string& text : texts) {
    for (const std::string& name : made_names_formed(text)) {
      const auto tensor = model_tensor(name);
      // Names that are not tensors, repeats, and names inside a held graph node's name are
      // skipped, since that node already covers them.
      if (!tensor || !formed.insert(name).second || std::any_of(held.begin(), held.end(), [&](const std::string& node) {
            return node.find(name) != std::string::npos;
          })) {
        continue;
      }
      made.push_back({name, *tensor, ""});
    }
  }
  if (made.empty()) return;
  // Longest first, so "x_zq10" is replaced before "x_zq1" could split it.
  std::stable_sort(made.begin(), made.end(),
                   [](const Made& a, const Made& b) { return a.name.size() > b.name.size(); });
  std::map<std::string, std::string> noted;
  std::vector<std::string> noted_order;
  const auto said = [&](const py::handle& item) -> py::object {
    if (!PyUnicode_Check(item.ptr())) return py::reinterpret_borrow<py::object>(item);
    std::string text = item.cast<std::string>();
    for (const Made& node : made) {
      if (!node.kind.empty()) {
        text = said_as_made_for(text, node.name, node.kind, node.served);
        // The name still appearing outside a "Node" phrase earns a note; noted_order keeps
        // first-seen order.
        if (text.find(node.name) != std::string::npos) {
          if (!noted.count(node.served)) noted_order.push_back(node.served);
          noted[node.served] = node.kind;
        }
      }
      text = replaced(text, node.name, node.served);
    }
    return py::str(text);
  };
  // The message is rewritten when it is the exception's own; otherwise every argument is restated
  // and args is rebuilt.
  if (own_message) {
    value.attr("message") = said(message);
  } else {
    py::list restated;
    for (const auto& arg : args) restated.append(said(arg));
    value.attr("args") = py::tuple(restated);
  }
  py::list restated_notes;
  for (const auto& note : notes) restated_notes.append(said(note));
  for (const std::string& node : noted_order) {
    restated_notes.append(py::str("a " + noted[node] + " the conversion makes for " + node));
  }
  // Existing notes were restated above, so __notes__ is set only when there is something in it.
  if (py::len(restated_notes) > 0) value.attr("__notes__") = restated_notes;
}

}  // namespace zk::importing
