#pragma once

#include <memory>

namespace tnbase {
class Tnbase;
}

namespace svc {

// Shared by every request, built once at start-up and never changed.
struct ServiceContext {
  std::shared_ptr<tnbase::Tnbase> Tnbase;
};

}  // namespace svc
