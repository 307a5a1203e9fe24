// The EDN text printer and the debug form of Edn.
//
// Both walk the tree with an explicit stack of open containers, so nesting
// depth costs heap, never call stack. Every container prints as
// open, child (separator child)*, close, with the separators of its kind.

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/debug_quote.h"
#include "edn/edn.h"
#include "edn/node.h"
#include "edn/shortest_double.h"

namespace tolvek_edn {

using edn_detail::Node;

namespace {

// Per-kind punctuation of a container. `between(i)` is written before child
// i > 0.
struct Punctuation {
  const char* open;
  const char* close;
  const char* sep;
  const char* pair_sep;  // maps: between a key and its value
};

Punctuation display_punctuation(Edn::Kind k) {
  switch (k) {
    case Edn::Kind::List:
      return {"(", ")", " ", nullptr};
    case Edn::Kind::Vector:
      return {"[", "]", " ", nullptr};
    case Edn::Kind::Set:
      return {"#{", "}", " ", nullptr};
    case Edn::Kind::Map:
      return {"{", "}", ", ", " "};
    default:  // Tagged: "#tag " is written by the caller
      return {"", "", "", nullptr};
  }
}

struct Frame {
  Edn::Kind kind;
  const Node* node;
  size_t next;
  size_t count;
};

void append_scalar_display(std::string& out, const Edn& e) {
  switch (e.kind()) {
    case Edn::Kind::Nil:
      out += "nil";
      return;
    case Edn::Kind::Bool:
      out += e.bool_value() ? "true" : "false";
      return;
    case Edn::Kind::Long:
      out += std::to_string(e.long_value());
      return;
    case Edn::Kind::Double:
      append_edn_double(out, e.double_value());
      return;
    case Edn::Kind::Str:
      append_edn_string(out, e.text());
      return;
    case Edn::Kind::Keyword: {
      const tolvek_core::Keyword& kw = e.keyword_value();
      out += ':';
      if (kw.namespace_) {
        out += *kw.namespace_;
        out += '/';
      }
      out += kw.name;
      return;
    }
    case Edn::Kind::Symbol:
      out += e.text();
      return;
    default:
      return;
  }
}

void append_keyword_debug(std::string& out, const tolvek_core::Keyword& kw) {
  out += "Keyword { namespace: ";
  if (kw.namespace_) {
    out += "Some(";
    append_edn_string(out, *kw.namespace_);
    out += ')';
  } else {
    out += "None";
  }
  out += ", name: ";
  append_edn_string(out, kw.name);
  out += " }";
}

void append_scalar_debug(std::string& out, const Edn& e) {
  switch (e.kind()) {
    case Edn::Kind::Nil:
      out += "Nil";
      return;
    case Edn::Kind::Bool:
      out += "Bool(";
      break;
    case Edn::Kind::Long:
      out += "Long(";
      break;
    case Edn::Kind::Double:
      out += "Double(";
      break;
    case Edn::Kind::Str:
      out += "Str(";
      append_edn_string(out, e.text());
      out += ')';
      return;
    case Edn::Kind::Symbol:
      out += "Symbol(";
      append_edn_string(out, e.text());
      out += ')';
      return;
    case Edn::Kind::Keyword:
      out += "Keyword(";
      append_keyword_debug(out, e.keyword_value());
      out += ')';
      return;
    default:
      return;
  }
  append_scalar_display(out, e);
  out += ')';
}

}  // namespace

void append_edn_string(std::string& out, std::string_view text) {
  tolvek_core::append_quoted_text(out, text, tolvek_core::QuotedNul::Backslash);
}

std::string quote_edn_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_edn_string(out, text);
  return out;
}

namespace {

// The EDN text of `root` appended to `out`; with a `limit`, printing stops
// once more than `limit` bytes were appended (the caller cuts the excess),
// and no text is read much beyond it.
void print_display(const Edn& root, std::string& out, size_t limit) {
  const size_t start = out.size();
  // A text longer than what may still be shown is cut first: quoting never
  // makes a text shorter, so the cut one still overflows.
  auto shown = [&](std::string_view text) {
    const size_t room = limit - std::min(limit, out.size() - start);
    return text.size() > room ? text.substr(0, room + 1) : text;
  };
  edn_detail::InlineStack<Frame, 32> stack;
  const Edn* e = &root;
  while (true) {
    if (e->kind() == Edn::Kind::Tagged) {
      out += '#';
      out += shown(e->tag());
      out += ' ';
    }
    if (EdnWalker::is_container(e->kind())) {
      out += display_punctuation(e->kind()).open;
      const Node* n = EdnWalker::node(*e);
      stack.push({e->kind(), n, 0, EdnWalker::child_count(e->kind(), n)});
    } else if (limit != SIZE_MAX && (e->is(Edn::Kind::Str) || e->is(Edn::Kind::Symbol))) {
      if (e->is(Edn::Kind::Str)) {
        append_edn_string(out, shown(e->text()));
      } else {
        out += shown(e->text());
      }
    } else {
      append_scalar_display(out, *e);
    }
    if (out.size() - start > limit) return;
    e = nullptr;
    while (e == nullptr && !stack.empty()) {
      Frame& f = stack.top();
      const Punctuation p = display_punctuation(f.kind);
      if (f.next == f.count) {
        out += p.close;
        stack.pop();
        continue;
      }
      if (f.next > 0) out += (p.pair_sep != nullptr && f.next % 2 == 1) ? p.pair_sep : p.sep;
      e = &EdnWalker::child(f.kind, f.node, f.next++);
    }
    if (e == nullptr) return;
  }
}

}  // namespace

void Edn::display_to(std::string& out) const { print_display(*this, out, SIZE_MAX); }

std::string Edn::display() const {
  std::string out;
  display_to(out);
  return out;
}

std::string Edn::display_cut(size_t limit) const {
  std::string out;
  print_display(*this, out, limit);
  if (out.size() <= limit) return out;
  // Cut at a character boundary: the text may end up in a Python str.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  out.resize(end);
  out += "...";
  return out;
}

namespace {

const char* debug_open(Edn::Kind k) {
  switch (k) {
    case Edn::Kind::List:
      return "List([";
    case Edn::Kind::Vector:
      return "Vector([";
    case Edn::Kind::Set:
      return "Set([";
    case Edn::Kind::Map:
      return "Map([";
    default:
      return "Tagged(";
  }
}

}  // namespace

void Edn::debug_to(std::string& out) const {
  edn_detail::InlineStack<Frame, 32> stack;
  const Edn* e = this;
  while (true) {
    if (EdnWalker::is_container(e->kind())) {
      out += debug_open(e->kind());
      if (e->kind() == Kind::Tagged) {
        append_edn_string(out, e->tag());
        out += ", ";
      }
      const Node* n = EdnWalker::node(*e);
      stack.push({e->kind(), n, 0, EdnWalker::child_count(e->kind(), n)});
    } else {
      append_scalar_debug(out, *e);
    }
    e = nullptr;
    while (e == nullptr && !stack.empty()) {
      Frame& f = stack.top();
      const bool map = f.kind == Kind::Map;
      if (f.next == f.count) {
        if (f.kind == Kind::Tagged) {
          out += ')';
        } else {
          out += (map && f.count > 0) ? ")])" : "])";
        }
        stack.pop();
        continue;
      }
      if (map) {
        // (k0, v0), (k1, v1)
        if (f.next % 2 == 1) {
          out += ", ";
        } else {
          out += f.next == 0 ? "(" : "), (";
        }
      } else if (f.next > 0) {
        out += ", ";
      }
      e = &EdnWalker::child(f.kind, f.node, f.next++);
    }
    if (e == nullptr) return;
  }
}

std::string Edn::debug() const {
  std::string out;
  debug_to(out);
  return out;
}

}  // namespace tolvek_edn
