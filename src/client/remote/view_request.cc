/*
 * Translates a client view and an index number into the values a read request carries, without
 * keeping any state.
 */
#include "client/remote/view_request.h"

namespace tolvek_client::remote {

tolvek_protocol::pb::DbViewSpec view_spec(std::string_view database, ClientView view) {
  tolvek_protocol::pb::DbViewSpec spec;
  spec.set_database(std::string(database));
  // The cases exclude each other, so at most one view member is set in a spec.
  switch (view.kind()) {
    case ClientView::Kind::Current:
      break;
    case ClientView::Kind::AsOf:
      spec.set_as_of(view.t());
      break;
    case ClientView::Kind::Since:
      spec.set_since(view.t());
      break;
    case ClientView::Kind::History:
      spec.set_history(true);
      break;
    case ClientView::Kind::AsOfInstant:
      spec.set_as_of_instant(view.instant());
      break;
    case ClientView::Kind::SinceInstant:
      spec.set_since_instant(view.instant());
      break;
  }
  return spec;
}

std::string_view index_name(uint8_t index) {
  static constexpr std::string_view kNames[] = {"eavt", "aevt", "avet", "vaet"};
  // The bound is tested before the table is read: 3 gives "vaet", while 4 would lie past its end.
  return index < 4 ? kNames[index] : std::string_view();
}

}  // namespace tolvek_client::remote
