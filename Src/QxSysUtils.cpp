#include "QxSysUtils.h"

namespace Mediora {

// ---- Thread and message helpers ----

// ---- Text, path and time helpers ----

// ---- Library loading ----

} // namespace Mediora
