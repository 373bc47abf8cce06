#include "SDL2Stubs.h"

namespace Mediora {

// ---- Binding ----

// ---- SDL loader ----

} // namespace Mediora
