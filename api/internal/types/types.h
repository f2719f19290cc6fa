#pragma once

// Request records and the reply envelope.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace types {

struct IsCollAction {
  std::string UserId, Bids, Label, AppId;
};
struct BCAction {
  std::string UserId;
  std::vector<std::string> Bids;
  std::string Baction, AppId;
};
struct List {
  std::string UserId;
  int64_t Pagenum = 0;
  std::string Label, SelectTime, Buyerclass;
  int64_t BuyerPhone = 0, WinnerPhone = 0, Pagesize = 0;
  std::string AppId;
};
struct LabelAction {
  std::string UserId, Lids, Lname;
  std::vector<std::string> Binfo;
  std::string Laction, AppId;
};
struct GetLabelAction {
  std::string UserId, AppId;
};
struct AddLabel {
  std::string UserId, Name, AppId;
};
struct AddSearchScreen {
  std::string UserId, AppId, Type, Keywords, Publishtime, City, Area, Subtype, Minprice, Maxprice,
      Industry, SelectType, Buyerclass, Hasbuyertel, Haswinnertel, FileExists, Notkey, InKey;
};
struct ShowSearchScreen {
  std::string UserId, AppId, Type;
};
struct DelSearchScreen {
  std::string Id, AppId, UserId;
};
struct NewestReq {
  std::string City;
  int64_t IsSearch = 0;
  std::string UserId, AppId, EntUserId;
};
struct IncludedReq {
  std::string AppId;
};

// The reply envelope. `Data` holds the payload already written as JSON; when the
// payload could not be written, `EncodeError` says why and the reply is a 500.
struct CommonRes {
  int64_t Err_code = 0;
  std::string Err_msg;
  std::string Data = "null";
  std::optional<std::string> EncodeError;

  std::string ToJson() const;
};

}  // namespace types
