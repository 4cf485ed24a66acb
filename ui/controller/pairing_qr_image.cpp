#include "ui/controller/pairing_qr_image.hpp"

#include <utility>

#include "platform/src/qr_encoder.hpp"

namespace zantle::ui {

brisel::Result<window::WindowImage, std::string> render_pairing_qr(std::string_view text) {
  auto drawn = platform::render_qr(text);
  if (!drawn) return brisel::Err(std::move(drawn.error()));
  // A version-40 code is 555 pixels wide, well inside the window's limit.
  auto image = window::WindowImage::gray8(drawn->width, drawn->height, std::move(drawn->pixels));
  if (!image) return brisel::Err(std::string(platform::kQrFrameTooLarge));
  return std::move(*image);
}

}  // namespace zantle::ui
