#pragma once
// The pairing dialog's QR renderer: one frame text as a black-on-white picture of its code.
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"
#include "src/window/window_image.hpp"

namespace zantle::ui {

// The code at level L with its four-module quiet zone, at least 420 pixels wide; a text no code
// holds gives "This pairing QR frame is too large to render.".
brisel::Result<window::WindowImage, std::string> render_pairing_qr(std::string_view text);

}  // namespace zantle::ui
