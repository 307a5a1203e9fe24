/*
 * Builds, shares, reads and frees EDN values, each a kind plus 64 bits holding either a scalar or
 * a pointer to a reference-counted node. Factories wrap a fresh node, copies add a reference, and
 * release() passes the node to EdnWalker::destroy_tree when the last reference goes. The node does
 * not record its own type, so the kind kept beside the pointer decides every cast, and accessors
 * check it first. EdnWalker presents a container's children as an indexed sequence, which
 * destruction and exceeds_depth use to walk a tree without recursion.
 */
#include "edn/edn.h"

#include <cstdint>
#include <cstdlib>

#include "edn/node.h"

namespace tolvek_edn {

using edn_detail::KeywordNode;
using edn_detail::MapNode;
using edn_detail::Node;
using edn_detail::SeqNode;
using edn_detail::TaggedNode;
using edn_detail::TextNode;

namespace {

[[noreturn]] void wrong_kind() { std::abort(); }

}  // namespace

// ---- lifetime ----

Edn::Edn(const Edn& other) noexcept : kind_(other.kind_), long_(other.long_) {
  // Relaxed is enough here: `other` already holds a reference, so the count cannot reach zero
  // during the copy.
  if (has_node()) node_->refs.fetch_add(1, std::memory_order_relaxed);
}

Edn::Edn(Edn&& other) noexcept : kind_(other.kind_), long_(other.long_) {
  // The reference moves without touching the count, so the source must become Nil or its
  // destructor would drop that reference too.
  other.kind_ = Kind::Nil;
  other.long_ = 0;
}

Edn& Edn::operator=(const Edn& other) noexcept {
  if (this != &other) {
    // The copy takes its own reference before the old payload is released, so assigning a value
    // from inside this value's own tree works: the node stays alive throughout.
    Edn copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Edn& Edn::operator=(Edn&& other) noexcept {
  if (this != &other) {
    // Take other's payload before dropping ours: other may live inside the
    // tree that our payload owns.
    const Kind k = other.kind_;
    const int64_t raw = other.long_;
    other.kind_ = Kind::Nil;
    other.long_ = 0;
    release();
    // Set only after release(), which leaves this value Nil.
    kind_ = k;
    long_ = raw;
  }
  return *this;
}

Edn::~Edn() { release(); }

void Edn::release() noexcept {
  if (!has_node()) return;
  const Kind k = kind_;
  Node* n = node_;
  kind_ = Kind::Nil;
  long_ = 0;
  // The acquire-release decrement makes what other threads did with the node before dropping their
  // references visible to the thread that sees 1 and frees it.
  if (n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) EdnWalker::destroy_tree(k, n);
}

namespace {

void delete_node(Edn::Kind k, Node* n) noexcept {
  switch (k) {
    case Edn::Kind::Str:
    case Edn::Kind::Symbol:
      delete static_cast<TextNode*>(n);
      return;
    case Edn::Kind::Keyword:
      delete static_cast<KeywordNode*>(n);
      return;
    case Edn::Kind::List:
    case Edn::Kind::Vector:
    case Edn::Kind::Set: {
      auto* seq = static_cast<SeqNode*>(n);
      // A row of a RowBlock lies inside the block's single allocation, so it cannot be deleted on
      // its own.
      if (seq->block) {
        edn_detail::release_row(seq);
      } else {
        delete seq;
      }
      return;
    }
    case Edn::Kind::Map:
      delete static_cast<MapNode*>(n);
      return;
    case Edn::Kind::Tagged:
      delete static_cast<TaggedNode*>(n);
      return;
    default:
      return;
  }
}

// The list of containers waiting to be freed is threaded through their own
// reference counts: once a container's count has dropped to zero nothing
// else reads it, so it holds the link to the next waiting container, tagged
// in its low bits with that container's node type. Freeing thus needs no
// memory of its own and cannot fail, even when the heap is exhausted.
enum class Shape : uint64_t { Seq = 1, Map = 2, Tagged = 3 };
constexpr uint64_t kShapeBits = 3;
static_assert(alignof(Node) > kShapeBits, "node addresses leave the shape bits free");

Shape shape_of(Edn::Kind k) {
  switch (k) {
    case Edn::Kind::Map:
      return Shape::Map;
    case Edn::Kind::Tagged:
      return Shape::Tagged;
    default:
      return Shape::Seq;
  }
}

// List and Set come back as Vector. Nothing is lost, since child_count, child and delete_node
// treat the three alike.
Edn::Kind kind_of(Shape s) {
  switch (s) {
    case Shape::Map:
      return Edn::Kind::Map;
    case Shape::Tagged:
      return Edn::Kind::Tagged;
    default:
      return Edn::Kind::Vector;  // List, Vector and Set share their node type
  }
}

// A container whose count reached zero; 0 is the empty list.
uint64_t doomed(Edn::Kind k, Node* n) {
  // For example, a map node at 0x1000 becomes 0x1002: masking with 3 gives back Shape::Map, and
  // clearing those bits gives the address. Shapes start at 1, so a link to a node is never 0.
  return reinterpret_cast<uintptr_t>(n) | static_cast<uint64_t>(shape_of(k));
}

}  // namespace

// Freeing a node would run the destructors of its children, which would free
// their nodes, and so on: one stack frame per nesting level. Instead the last
// owner detaches every child whose last reference it holds, queues it (see
// Shape above), and frees the node itself with only scalars and shared
// children left in it.
void EdnWalker::destroy_tree(Edn::Kind kind, Node* root) noexcept {
  if (!is_container(kind)) {
    delete_node(kind, root);
    return;
  }
  uint64_t head = doomed(kind, root);
  // From here the root's count serves as its link, and 0 marks it as the last entry.
  root->refs.store(0, std::memory_order_relaxed);
  while (head != 0) {
    const Edn::Kind k = kind_of(static_cast<Shape>(head & kShapeBits));
    Node* node = reinterpret_cast<Node*>(static_cast<uintptr_t>(head & ~kShapeBits));
    // Read the link before the children are visited: they are pushed in front of this new head,
    // and the node holding the link is deleted at the end of the pass.
    head = node->refs.load(std::memory_order_relaxed);
    const size_t n = child_count(k, node);
    for (size_t i = 0; i < n; ++i) {
      Edn& c = const_cast<Edn&>(child(k, node, i));
      if (!c.has_node()) continue;
      const Edn::Kind ck = c.kind_;
      Node* cn = c.node_;
      // Emptied before the node is deleted, so that the child's destructor finds Nil and does not
      // drop the same reference a second time.
      c.kind_ = Edn::Kind::Nil;
      c.long_ = 0;
      if (cn->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
      if (is_container(ck)) {
        // The count may be overwritten with a link only now that it has reached zero; a child with
        // other owners was skipped above.
        cn->refs.store(head, std::memory_order_relaxed);
        head = doomed(ck, cn);
      } else {
        delete_node(ck, cn);
      }
    }
    // No child holds a node any more, so this delete does not recurse. For [[1] "a"], the outer
    // pass queues [1] and frees "a" at once, the outer node goes here, and the next pass frees
    // [1].
    delete_node(k, node);
  }
}

size_t EdnWalker::child_count(Edn::Kind k, const Node* n) {
  switch (k) {
    case Edn::Kind::List:
    case Edn::Kind::Vector:
    case Edn::Kind::Set:
      return static_cast<const SeqNode*>(n)->count;
    case Edn::Kind::Map:
      return 2 * static_cast<const MapNode*>(n)->pairs.size();
    case Edn::Kind::Tagged:
      return 1;
    default:
      return 0;
  }
}

const Edn& EdnWalker::child(Edn::Kind k, const Node* n, size_t i) {
  switch (k) {
    case Edn::Kind::Map: {
      // With two pairs there are four children: index 2 is the second key and index 3 the second
      // value.
      const EdnPair& p = static_cast<const MapNode*>(n)->pairs[i / 2];
      return i % 2 == 0 ? p.first : p.second;
    }
    case Edn::Kind::Tagged:
      return static_cast<const TaggedNode*>(n)->inner;
    default:
      return static_cast<const SeqNode*>(n)->first[i];
  }
}

// ---- construction ----

Edn Edn::Bool(bool b) {
  Edn e;
  e.kind_ = Kind::Bool;
  e.bool_ = b;
  return e;
}

Edn Edn::Long(int64_t n) {
  Edn e;
  e.kind_ = Kind::Long;
  e.long_ = n;
  return e;
}

Edn Edn::Double(double d) {
  Edn e;
  e.kind_ = Kind::Double;
  e.double_ = d;
  return e;
}

Edn Edn::Str(std::string_view text) { return Str(tolvek_core::SharedBytes::copy_of(text)); }

// A new node starts with a count of one, and the returned value owns that reference.
Edn Edn::Str(tolvek_core::SharedBytes text) { return Edn(Kind::Str, new TextNode(std::move(text))); }

Edn Edn::Keyword(tolvek_core::Keyword kw) { return Edn(Kind::Keyword, new KeywordNode(std::move(kw))); }

Edn Edn::Symbol(std::string_view text) { return Symbol(tolvek_core::SharedBytes::copy_of(text)); }

Edn Edn::Symbol(tolvek_core::SharedBytes text) { return Edn(Kind::Symbol, new TextNode(std::move(text))); }

Edn Edn::List(std::vector<Edn> items) { return Edn(Kind::List, new SeqNode(std::move(items))); }

Edn Edn::Vector(std::vector<Edn> items) { return Edn(Kind::Vector, new SeqNode(std::move(items))); }

Edn Edn::Map(std::vector<EdnPair> pairs) { return Edn(Kind::Map, new MapNode(std::move(pairs))); }

Edn Edn::Set(std::vector<Edn> items) { return Edn(Kind::Set, new SeqNode(std::move(items))); }

Edn Edn::Tagged(std::string_view tag, Edn inner) {
  return Tagged(tolvek_core::SharedBytes::copy_of(tag), std::move(inner));
}

Edn Edn::Tagged(tolvek_core::SharedBytes tag, Edn inner) {
  return Edn(Kind::Tagged, new TaggedNode(std::move(tag), std::move(inner)));
}

Edn Edn::keyword(std::string_view text) { return Keyword(tolvek_core::Keyword::parse(text)); }

// ---- access ----

bool Edn::bool_value() const {
  if (kind_ != Kind::Bool) wrong_kind();
  return bool_;
}

int64_t Edn::long_value() const {
  if (kind_ != Kind::Long) wrong_kind();
  return long_;
}

double Edn::double_value() const {
  if (kind_ != Kind::Double) wrong_kind();
  return double_;
}

std::string_view Edn::text() const { return shared_text().view(); }

const tolvek_core::SharedBytes& Edn::shared_text() const {
  if (kind_ != Kind::Str && kind_ != Kind::Symbol) wrong_kind();
  return static_cast<const TextNode*>(node_)->text;
}

const tolvek_core::Keyword& Edn::keyword_value() const {
  if (kind_ != Kind::Keyword) wrong_kind();
  return static_cast<const KeywordNode*>(node_)->kw;
}

// The span points into the node, so it is valid only while some value still holds that node.
std::span<const Edn> Edn::items() const {
  if (kind_ != Kind::List && kind_ != Kind::Vector && kind_ != Kind::Set) wrong_kind();
  const auto* seq = static_cast<const SeqNode*>(node_);
  return {seq->first, seq->count};
}

std::span<const EdnPair> Edn::pairs() const {
  if (kind_ != Kind::Map) wrong_kind();
  return static_cast<const MapNode*>(node_)->pairs;
}

std::string_view Edn::tag() const { return shared_tag().view(); }

const tolvek_core::SharedBytes& Edn::shared_tag() const {
  if (kind_ != Kind::Tagged) wrong_kind();
  return static_cast<const TaggedNode*>(node_)->tag;
}

const Edn& Edn::inner() const {
  if (kind_ != Kind::Tagged) wrong_kind();
  return static_cast<const TaggedNode*>(node_)->inner;
}

const Edn* Edn::get(const Edn& key) const {
  if (kind_ != Kind::Map) return nullptr;
  for (const EdnPair& p : static_cast<const MapNode*>(node_)->pairs) {
    // A key stored with a nil value yields a pointer to that Nil, which keeps it distinct from an
    // absent key.
    if (p.first == key) return &p.second;
  }
  return nullptr;
}

bool Edn::exceeds_depth(size_t limit) const {
  struct Frame {
    Kind kind;
    const Node* node;
    size_t next;
  };
  if (!EdnWalker::is_container(kind_)) return false;
  if (limit == 0) return true;
  edn_detail::InlineStack<Frame, 32> stack;
  // Frames hold bare node pointers without counting references, because this value keeps the whole
  // tree alive during the walk. The stack size equals the depth of the container on top.
  stack.push({kind_, node_, 0});
  while (!stack.empty()) {
    Frame& f = stack.top();
    if (f.next == EdnWalker::child_count(f.kind, f.node)) {
      stack.pop();
      continue;
    }
    // The index advances before the push below, which may move the frames and leave `f` dangling.
    const Edn& c = EdnWalker::child(f.kind, f.node, f.next++);
    if (!EdnWalker::is_container(c.kind_)) continue;
    // This child would sit at depth limit + 1. For [[1]] with limit 1, the outer vector fills the
    // stack and the inner one answers true; with limit 2 it is pushed and the walk ends false.
    if (stack.size() == limit) return true;
    stack.push({c.kind_, c.node_, 0});
  }
  return false;
}

}  // namespace tolvek_edn
