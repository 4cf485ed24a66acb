#pragma once
// The end-to-end tests' hold on a running program (test builds only): when ZANTLE_E2E_DRIVER names a
// socket path, the program answers one-line commands there, on the window's thread, through the
// same objects a person's input reaches. A command is a word and its argument; each answer is one
// line, "ok <JSON>" or "error <text>":
//   get <property>             the window's property; a row list as an array of objects by role
//   set <property> <JSON>      writes the window's property, as a field's edit does
//   call <callback> <JSON array>   the window's callback with those arguments (what a control calls)
//   click <objectName>         a mouse press and release at the centre of that visible item
//   type <objectName> <JSON string>   focus on the item, then one key press per character
//   key <objectName> <Qt key number> [<Qt modifier bits>]   focus on the item, then that key; with
//                              modifiers through the window system's input path, where a shortcut
//                              (Ctrl+L, say) sees it
//   For type and key the name "-" is the item that has the focus, which keeps it (a field a
//   shortcut opened has no name).
//   activate / active          brings the window to the front (what a click on it does) / whether it is
//   items                      the objectNames of the visible items
//   clipboard / set-clipboard <JSON string>   this program's clipboard text
//   shot <path>                the window's contents as a PNG
//   quit                       closes the program as its window's close would
class QGuiApplication;

namespace zantle::ui {
class WindowHost;
}

namespace zantle::e2e {

inline constexpr const char* kDriverSetting = "ZANTLE_E2E_DRIVER";
// With the driver on: the program's log level (error .. trace), its lines stamped with the time.
inline constexpr const char* kDriverLogLevelSetting = "ZANTLE_E2E_LOG_LEVEL";

// Starts answering when the setting is present; false (with the reason on standard error) when the
// socket cannot be opened.
bool start_e2e_driver(QGuiApplication& application, zantle::ui::WindowHost& host);

}  // namespace zantle::e2e
