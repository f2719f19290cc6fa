/*
 * Defines, for each request record, the table that says which request key fills which member and
 * whether it is a header, a text, a number or a list. The BINDER macro turns each table into a
 * function returning a shared, constant Binder, which the route table passes to its handlers by
 * reference. A handler binds the request into a fresh record with it, then gives the record to the
 * route's logic. Key names belong to the public interface and may differ from the members:
 * "searchvalue" fills Keywords, and "buyertel" fills Hasbuyertel.
 */
#include "api/internal/types/binders.h"

namespace types {

using platform::http::Binder;
// Marks a field that a request may leave out. The handler starts from a value-initialized record,
// so a member the binder does not touch is an empty string, an empty list or 0.
constexpr auto kOptional = platform::http::binding::Presence::kOptional;
// Goes with a fallback value as one more argument; IncludedReq's appId is the one field that uses
// it, with the text "10000".
constexpr auto kDefault = platform::http::binding::Presence::kDefault;

// Defines the function Record##Binder, so BINDER(List, ...) gives ListBinder. The second argument
// must start with a dot: it is pasted after `b`, making one chain of calls on the local binder.
// That inner `b` is complete before it initializes the static one, which happens once, on the
// first call, even when threads race. The static lives until the process exits, as the handlers'
// references require.
#define BINDER(Record, ...)                \
  const Binder<Record>& Record##Binder() { \
    static const Binder<Record> b = [] {   \
      Binder<Record> b;                    \
      b __VA_ARGS__;                       \
      return b;                            \
    }();                                   \
    return b;                              \
  }

// The first name must be both a record type and the prefix of an accessor declared in the header.
// Check the source of each key when copying a table: "type" is a header in AddSearchScreen but a
// text field in ShowSearchScreen.
BINDER(IsCollAction, .Header("userId", &IsCollAction::UserId)
                         .Text("bids", &IsCollAction::Bids)
                         .Text("label", &IsCollAction::Label, kOptional)
                         .Header("appId", &IsCollAction::AppId))
BINDER(BCAction, .Header("userId", &BCAction::UserId)
                     .List("bids", &BCAction::Bids)
                     .Text("baction", &BCAction::Baction)
                     .Header("appId", &BCAction::AppId))
BINDER(List, .Header("userId", &List::UserId)
                 .Int("pagenum", &List::Pagenum)
                 .Text("label", &List::Label)
                 .Text("selectTime", &List::SelectTime, kOptional)
                 .Text("buyerclass", &List::Buyerclass, kOptional)
                 .Int("buyerPhone", &List::BuyerPhone, kOptional)
                 .Int("winnerPhone", &List::WinnerPhone, kOptional)
                 .Int("pagesize", &List::Pagesize)
                 .Header("appId", &List::AppId))
BINDER(LabelAction, .Header("userId", &LabelAction::UserId)
                        .Text("lids", &LabelAction::Lids)
                        .Text("lname", &LabelAction::Lname)
                        .List("binfo", &LabelAction::Binfo, kOptional)
                        .Text("laction", &LabelAction::Laction)
                        .Header("appId", &LabelAction::AppId))
BINDER(GetLabelAction,
       .Header("userId", &GetLabelAction::UserId).Header("appId", &GetLabelAction::AppId))
BINDER(AddLabel, .Header("userId", &AddLabel::UserId)
                     .Text("name", &AddLabel::Name)
                     .Header("appId", &AddLabel::AppId))
BINDER(AddSearchScreen, .Header("userId", &AddSearchScreen::UserId)
                            .Header("appId", &AddSearchScreen::AppId)
                            .Header("type", &AddSearchScreen::Type, kOptional)
                            .Text("searchvalue", &AddSearchScreen::Keywords)
                            .Text("publishtime", &AddSearchScreen::Publishtime)
                            .Text("city", &AddSearchScreen::City, kOptional)
                            .Text("area", &AddSearchScreen::Area, kOptional)
                            .Text("subtype", &AddSearchScreen::Subtype, kOptional)
                            .Text("minprice", &AddSearchScreen::Minprice, kOptional)
                            .Text("maxprice", &AddSearchScreen::Maxprice, kOptional)
                            .Text("industry", &AddSearchScreen::Industry, kOptional)
                            .Text("selectType", &AddSearchScreen::SelectType)
                            .Text("buyerclass", &AddSearchScreen::Buyerclass, kOptional)
                            .Text("buyertel", &AddSearchScreen::Hasbuyertel, kOptional)
                            .Text("winnertel", &AddSearchScreen::Haswinnertel, kOptional)
                            .Text("fileExists", &AddSearchScreen::FileExists, kOptional)
                            .Text("notkey", &AddSearchScreen::Notkey, kOptional)
                            .Text("inkey", &AddSearchScreen::InKey, kOptional))
BINDER(ShowSearchScreen, .Header("userId", &ShowSearchScreen::UserId)
                             .Header("appId", &ShowSearchScreen::AppId)
                             .Text("type", &ShowSearchScreen::Type, kOptional))
BINDER(DelSearchScreen, .Text("id", &DelSearchScreen::Id)
                            .Header("appId", &DelSearchScreen::AppId)
                            .Header("userId", &DelSearchScreen::UserId))
BINDER(NewestReq, .Text("city", &NewestReq::City, kOptional)
                      .Int("isSearch", &NewestReq::IsSearch, kOptional)
                      .Header("userId", &NewestReq::UserId, kOptional)
                      .Header("appId", &NewestReq::AppId)
                      .Header("entUserId", &NewestReq::EntUserId, kOptional))
BINDER(IncludedReq, .Header("appId", &IncludedReq::AppId, kDefault, "10000"))

#undef BINDER

}  // namespace types
