#pragma once

namespace platform::config {

// Whether a field of a table-driven record must be given: the configuration schema and
// the request binding both read their tables with this one vocabulary.
enum class Presence { kRequired, kOptional, kDefault };

}  // namespace platform::config
