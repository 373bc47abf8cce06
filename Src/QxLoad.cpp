#include "QxLoad.h"

namespace Mediora {

// ---- Library loader ----

// ---- Log worker ----

} // namespace Mediora
