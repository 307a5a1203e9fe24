/*
 * Renders a view as text for debugging, with its argument where it has one.
 */
#include "client/records.h"

namespace tolvek_client {

std::string ClientView::debug() const {
  switch (kind_) {
    case Kind::Current:
      return "Current";
    case Kind::AsOf:
      return "AsOf(" + std::to_string(t()) + ")";
    case Kind::Since:
      return "Since(" + std::to_string(t()) + ")";
    case Kind::History:
      return "History";
    case Kind::AsOfInstant:
      // instant() restores the sign: -1 is stored as 18446744073709551615 and prints as -1.
      return "AsOfInstant(" + std::to_string(instant()) + ")";
    case Kind::SinceInstant:
      return "SinceInstant(" + std::to_string(instant()) + ")";
  }
  return {};
}

}  // namespace tolvek_client
