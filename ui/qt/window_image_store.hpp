#pragma once
// The images of the window for the "image://zantle" provider. The window publishes each image with
// its revision; the provider may run on a loader thread, so the store is locked and hands out shared,
// immutable copies.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <QQuickImageProvider>

#include "src/window/window_image.hpp"

namespace zantle::ui {

class WindowImageStore {
 public:
  void publish(std::string_view name, const window::WindowImage& image, unsigned long long revision);
  // The image of `name` at `revision`; null when unknown or superseded.
  std::shared_ptr<const window::WindowImage> find(std::string_view name, unsigned long long revision) const;

 private:
  struct Entry {
    unsigned long long revision = 0;
    std::shared_ptr<const window::WindowImage> image;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> images_;
};

// Draws `image` as a QImage: an SVG at `requested` (smooth, aspect kept; its own size when none is
// asked), pixels as they are. A null QImage when nothing can be drawn.
QImage render_window_image(const window::WindowImage& image, const QSize& requested);

class WindowImageProvider final : public QQuickImageProvider {
 public:
  explicit WindowImageProvider(std::shared_ptr<WindowImageStore> store);
  // `id` is "<name>?rev=<n>".
  QImage requestImage(const QString& id, QSize* size, const QSize& requested_size) override;

 private:
  std::shared_ptr<WindowImageStore> store_;
};

}  // namespace zantle::ui
