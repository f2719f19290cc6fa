#pragma once

#include "api/internal/config/config.h"

namespace svc {

// Shared by every request, built once at start-up and never changed.
struct ServiceContext {
  config::Config Config;
};

}  // namespace svc
