// The application's own Engine/FFmpeg.h (see Platform/Threads.h).
#pragma once

namespace App {
inline const char* EngineName() { return "the application's engine"; }
} // namespace App
