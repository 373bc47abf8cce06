// The pack's version. The build takes its version from here, so the soname
// (libMediora.so.<major>) and the package files agree with these numbers.
#pragma once

#define MEDIORA_VERSION_MAJOR 11
#define MEDIORA_VERSION_MINOR 0
#define MEDIORA_VERSION_PATCH 0
#define MEDIORA_VERSION_STRING "11.0.0"
// For comparisons: MEDIORA_VERSION >= MEDIORA_MAKE_VERSION(11, 0, 0).
#define MEDIORA_MAKE_VERSION(major, minor, patch) ((major) << 16 | (minor) << 8 | (patch))
#define MEDIORA_VERSION MEDIORA_MAKE_VERSION(MEDIORA_VERSION_MAJOR, MEDIORA_VERSION_MINOR, MEDIORA_VERSION_PATCH)
