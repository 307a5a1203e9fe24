#include "query/exec/ctx.h"

namespace tolvek_query {

std::optional<size_t> InProgress::find(const CallKey& key) const {
  auto it = positions_.find(key);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

void InProgress::push(const CallKey& key) {
  auto [it, inserted] = positions_.emplace(key, stack_.size());
  (void)inserted;
  stack_.push_back(it);
}

void InProgress::pop() {
  positions_.erase(stack_.back());
  stack_.pop_back();
}

std::vector<CallKey> InProgress::keys() const {
  std::vector<CallKey> out;
  out.reserve(stack_.size());
  for (auto it : stack_) out.push_back(it->first);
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
