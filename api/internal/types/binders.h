/*
 * Declares one accessor for each request record. Each returns a reference to a binder that is
 * built once and then shared, so a route's handler can keep the reference instead of a copy.
 */
#pragma once

// Each request record's binding table: where every field comes from, in declaration order.

#include "api/internal/types/types.h"
#include "platform/http/binding.h"

namespace types {

const platform::http::Binder<IsCollAction>& IsCollActionBinder();
const platform::http::Binder<BCAction>& BCActionBinder();
const platform::http::Binder<List>& ListBinder();
const platform::http::Binder<LabelAction>& LabelActionBinder();
const platform::http::Binder<GetLabelAction>& GetLabelActionBinder();
const platform::http::Binder<AddLabel>& AddLabelBinder();
// Serves both addSearchScreen and checkSearchScreen, so a changed field affects both routes.
const platform::http::Binder<AddSearchScreen>& AddSearchScreenBinder();
const platform::http::Binder<ShowSearchScreen>& ShowSearchScreenBinder();
const platform::http::Binder<DelSearchScreen>& DelSearchScreenBinder();
const platform::http::Binder<NewestReq>& NewestReqBinder();
const platform::http::Binder<IncludedReq>& IncludedReqBinder();

}  // namespace types
