// <windows.h> as every Windows file of the program includes it: without the
// rarely used parts of the API (WIN32_LEAN_AND_MEAN), without the min and max
// macros that would rename std::min and std::max (NOMINMAX), and without the
// CreateEvent macro, whose name IPlatform::CreateEvent has (the system's is
// called CreateEventA here). Include it after the program's own headers, so
// that the system's other macros rename none of their names.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#undef CreateEvent
