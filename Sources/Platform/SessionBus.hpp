#pragma once

namespace zd {

// Where neither the environment nor the user's runtime folder names a session bus, the D-Bus
// library starts one for the display the first time a library asks for the bus (autolaunch), and
// that bus belongs to the display, not to the program: it stays after the program has ended. The
// program names no bus then, for its libraries and for what it starts; what needs the session bus
// (accessibility, a tray over the bus) is then unavailable, as it is without a display. Call it
// first in main, before a library reads the environment.
void keepSessionBusFromAutolaunching();

}  // namespace zd
