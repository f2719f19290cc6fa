#pragma once

#include <memory>

#include "api/internal/config/config.h"

namespace tnbase {
class Tnbase;
}

namespace svc {

// Shared by every request, built once at start-up and never changed.
struct ServiceContext {
  config::Config Config;
  std::shared_ptr<tnbase::Tnbase> Tnbase;
};

}  // namespace svc
