// The application's own Platform/Threads.h: a header of the same folder and
// name as one of the pack's, which the pack's headers must not pick up.
#pragma once

namespace App {
inline int WorkerCount() { return 2; }
} // namespace App
