#include "Player/QxBasePlay.h"

namespace Mediora {

} // namespace Mediora
