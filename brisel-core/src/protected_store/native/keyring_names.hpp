#pragma once
// Names and text forms of protected-store entries in the credential vault: the escaped target
// name "<application>\t<key>\t<service>", and the UTF-16LE blob form of the stored text.
#include <optional>
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"

namespace brisel {

// One part of a target name, quoted so that the three TAB-separated parts stay apart:
// unchanged when ordinary, 'single-quoted' when it holds shell-special characters, and
// "double-quoted" with backslash escapes when it holds quotes, backslashes, whitespace other
// than the space, or control, format, private-use or unassigned characters.
std::string escape_target_part(std::string_view part);

// escape(application) TAB escape(key) TAB escape(service)
std::string keyring_target_name(std::string_view application, std::string_view key, std::string_view service);

// UTF-8 text to UTF-16LE bytes (no terminator). Invalid UTF-8 sequences become U+FFFD.
Bytes utf8_to_utf16le(std::string_view text);
// UTF-16LE bytes to UTF-8; nothing for an odd size or an unpaired surrogate.
std::optional<std::string> utf16le_to_utf8(ByteView bytes);

}  // namespace brisel
