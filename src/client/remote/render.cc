#include "client/remote/render.h"

#include <utility>

#include "edn/boundary.h"

namespace tolvek_client::remote {
namespace {

using tolvek_edn::Edn;

// The names a peer server's datoms have on this side: a keyword the call's
// interner names, else nil; sealed classes have no idents here. Keywords
// already named are taken from `named`.
class InternerNames final : public tolvek_edn::boundary::ValueNames {
 public:
  InternerNames(const tolvek_core::KeywordInterner& interner, std::unordered_map<uint64_t, Edn>& named)
      : interner_(interner), named_(named) {}

  Edn keyword(uint64_t id) const override {
    if (auto it = named_.find(id); it != named_.end()) return it->second;
    auto kw = interner_.resolve(id);
    if (!kw) return Edn::Nil();
    Edn out = Edn::Keyword(std::move(*kw));
    named_.emplace(id, out);
    return out;
  }

 private:
  const tolvek_core::KeywordInterner& interner_;
  std::unordered_map<uint64_t, Edn>& named_;
};

}  // namespace

Edn ValueRenderer::render(const tolvek_core::Value& value) {
  return tolvek_edn::boundary::value_to_edn(value, InternerNames(interner_, keywords_));
}

Edn render_value(const tolvek_core::Value& value, const tolvek_core::KeywordInterner& interner) {
  return ValueRenderer(interner).render(value);
}

}  // namespace tolvek_client::remote
