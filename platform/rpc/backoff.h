#pragma once

// The wait before connecting again to an address that could not be reached: from 1 s,
// growing by 1.6 at each failure up to 120 s, each wait jittered by up to a fifth either
// way so that threads and instances do not retry in step. A connection that becomes
// ready starts it over.

#include "platform/base/backoff.h"

namespace platform::rpc {

Backoff ReconnectBackoff();

}  // namespace platform::rpc
