#include "query/exec/ctx.h"

namespace tolvek_query {

namespace {

inline size_t mix(size_t h, uint64_t x) { return h ^ (x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

}  // namespace

size_t value_hash(const tolvek_core::Value& v) {
  using K = tolvek_core::Value::Kind;
  const size_t h = v.index();
  switch (v.kind()) {
    case K::Bool:
      return mix(h, v.as_bool() ? 1 : 0);
    case K::Long:
      return mix(h, static_cast<uint64_t>(v.as_long()));
    case K::Instant:
      return mix(h, static_cast<uint64_t>(v.as_instant()));
    case K::Keyword:
      return mix(h, v.as_keyword());
    case K::Ref:
      return mix(h, v.as_ref().raw());
    case K::Str:
    case K::Bytes:
      return mix(h, std::hash<std::string_view>()(v.buffer().view()));
    default:
      return h;
  }
}

size_t CallKeyHash::operator()(const CallKey& key) const {
  size_t h = std::hash<std::string>()(key.name);
  for (const auto& p : key.pattern) h = mix(h, p ? value_hash(*p) : 0x51ed27ULL);
  return h;
}

std::optional<size_t> InProgress::find(const CallKey& key) const {
  auto it = positions_.find(key);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

void InProgress::push(const CallKey& key) {
  auto [it, inserted] = positions_.emplace(key, stack_.size());
  (void)inserted;
  stack_.push_back(&it->first);
}

void InProgress::pop() {
  positions_.erase(positions_.find(*stack_.back()));
  stack_.pop_back();
}

std::vector<CallKey> InProgress::keys() const {
  std::vector<CallKey> out;
  out.reserve(stack_.size());
  for (const CallKey* k : stack_) out.push_back(*k);
  return out;
}

ExecCtx::ExecCtx(SourceMap src, std::vector<RuleDef> defs) : sources(std::move(src)) {
  for (auto& def : defs) {
    std::string name = def.name;
    rules[std::move(name)].push_back(std::move(def));
  }
}

const tolvek_db::Db* ExecCtx::default_db() const {
  if (auto it = sources.find("$"); it != sources.end()) return it->second;
  if (!sources.empty()) return sources.begin()->second;
  return nullptr;
}

}  // namespace tolvek_query
