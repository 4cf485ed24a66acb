#include "ui/controller/pairing_qr_image.hpp"

#include <utility>

#include "platform/src/qr_encoder.hpp"

namespace zantle::ui {

brisel::Result<window::WindowImage, std::string> render_pairing_qr(std::string_view text) {
  auto matrix = platform::encode_qr(text);
  if (!matrix) return brisel::Err(std::move(matrix.error()));
  // A document, not pixels: the window draws it at the box's own device pixels, so a dense code is
  // not blurred by scaling a picture down.
  return window::WindowImage::svg(platform::qr_svg(*matrix));
}

}  // namespace zantle::ui
