// Included by every header of lumexa_core: the core must stay free of the window system,
// so a core translation unit that has seen GTK is refused at compile time.
#pragma once

#if defined(LUMEXA_CORE_BUILD) && defined(GTK_MAJOR_VERSION)
#error "lumexa_core must not include GTK or WebKit headers; use desktop/desktop.hpp"
#endif

#include "base/result.hpp"
