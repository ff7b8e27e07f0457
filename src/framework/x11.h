// Xlib, through GDK, for the few files that speak to the X server (key grabs, the input focus,
// the tray host's selection). Include it instead of <gdk/gdkx.h> or <X11/Xlib.h>.
//
// Xlib defines plain words as macros (Bool, Status, True, False, None...). They would reach every
// header and file read after it in the same unit, where they break Boost.JSON's templates and
// our own Status; this header takes them back once Xlib is read and offers the values that our
// X11 code uses as constants. Xlib's header guard keeps a second include from restoring them, so
// no file may include Xlib directly.
#pragma once

#include <gdk/gdk.h>

#ifdef GDK_WINDOWING_X11
#include <X11/XKBlib.h>
#include <gdk/gdkx.h>

namespace halvo::fw::x11 {
inline constexpr int kFalse = False;
inline constexpr int kTrue = True;
inline constexpr XID kNone = None;
}  // namespace halvo::fw::x11

#undef Bool
#undef Status
#undef True
#undef False
#undef None
#undef Success
#undef Always
#endif
