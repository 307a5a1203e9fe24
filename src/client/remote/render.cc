#include "client/remote/render.h"

#include <utility>

#include "query/boundary.h"

namespace tolvek_client::remote {
namespace {

using tolvek_query::Edn;

// The names a peer server's datoms have on this side: a keyword the call's
// interner names, else nil; sealed classes have no idents here.
class InternerNames final : public tolvek_query::boundary::ValueNames {
 public:
  explicit InternerNames(const tolvek_core::KeywordInterner& interner) : interner_(interner) {}

  Edn keyword(uint64_t id) const override {
    if (auto kw = interner_.resolve(id)) return Edn::Keyword(std::move(*kw));
    return Edn::Nil();
  }

 private:
  const tolvek_core::KeywordInterner& interner_;
};

}  // namespace

Edn render_value(const tolvek_core::Value& value, const tolvek_core::KeywordInterner& interner) {
  return tolvek_query::boundary::value_to_edn(value, InternerNames(interner));
}

}  // namespace tolvek_client::remote
