#include "QxSysUtils.h"

namespace Mediora {

// ---- Thread, message, text, path and time helpers ----

// ---- Library loading ----

} // namespace Mediora
