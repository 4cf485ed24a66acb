/*
 * Keeps the latest image published under each name and serves it to Qt Quick. The provider splits
 * an id into name and revision, looks the pair up in the store and renders the result as a QImage:
 * SVG is drawn at a size fitted to the request, while raster pixels are copied at their own size.
 * A mutex guards the store's map, since Qt may ask for images from a thread other than the
 * publisher's. An unknown name, an outdated revision or an unusable image yields a null QImage.
 */
#include "ui/qt/window_image_store.hpp"

#include <cstdlib>
#include <cstring>

#include <QPainter>
#include <QSvgRenderer>

#include "brisel-tools/src/secret.hpp"
#include "ui/qt/qt_text.hpp"

namespace zantle::ui {

void WindowImageStore::publish(std::string_view name, const window::WindowImage& image,
                               unsigned long long revision) {
  // The copy is made before the lock is taken, so a large image does not hold up readers.
  auto copy = std::make_shared<const window::WindowImage>(image);
  std::lock_guard lock(mutex_);
  auto it = images_.find(name);
  if (it == images_.end()) {
    images_.emplace(std::string(name), Entry{revision, std::move(copy)});
  } else {
    it->second = Entry{revision, std::move(copy)};
  }
}

std::shared_ptr<const window::WindowImage> WindowImageStore::find(std::string_view name,
                                                                  unsigned long long revision) const {
  std::lock_guard lock(mutex_);
  auto it = images_.find(name);
  // The revision must match exactly: a request for a replaced image gets nothing, not the newer
  // pixels under the older URL.
  if (it == images_.end() || it->second.revision != revision) return nullptr;
  // Sharing ownership lets the caller render after the lock is released, even if a publish
  // replaces the entry meanwhile.
  return it->second.image;
}

QImage render_window_image(const window::WindowImage& image, const QSize& requested) {
  using Format = window::WindowImage::Format;
  switch (image.format()) {
    case Format::Empty:
      return {};
    case Format::Svg: {
      QSvgRenderer renderer(QByteArray::fromStdString(image.svg_document()));
      if (!renderer.isValid()) return {};
      QSize natural = renderer.defaultSize();
      if (natural.isEmpty()) natural = QSize(256, 256);
      QSize target = natural;
      if (requested.width() > 0 || requested.height() > 0) {
        // A side left unset borrows the other, giving a square box to fit into. With a natural
        // size of 200x100 and only a width of 64 requested, the box is 64x64 and the target 64x32.
        QSize box(requested.width() > 0 ? requested.width() : requested.height(),
                  requested.height() > 0 ? requested.height() : requested.width());
        target = natural.scaled(box, Qt::KeepAspectRatio);
      }
      // Bound what a request can make us allocate.
      target = target.boundedTo(QSize(window::WindowImage::kMaxSide, window::WindowImage::kMaxSide));
      if (target.isEmpty()) return {};
      QImage out(target, QImage::Format_ARGB32_Premultiplied);
      // A new QImage holds uninitialised memory, so areas the SVG leaves unpainted must be cleared
      // first.
      out.fill(Qt::transparent);
      QPainter painter(&out);
      painter.setRenderHint(QPainter::Antialiasing, true);
      painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
      renderer.render(&painter);
      return out;
    }
    case Format::Gray8:
    case Format::Rgb8:
    case Format::Rgba8: {
      const int channels = image.format() == Format::Gray8 ? 1 : image.format() == Format::Rgb8 ? 3 : 4;
      const QImage::Format format = image.format() == Format::Gray8  ? QImage::Format_Grayscale8
                                    : image.format() == Format::Rgb8 ? QImage::Format_RGB888
                                                                     : QImage::Format_RGBA8888;
      const auto pixels = image.pixels();
      // The window gets a copy of its own whose bytes are wiped when its last user lets it go: a
      // preview's pixels are a decrypted attachment.
      auto* copy = static_cast<uchar*>(std::malloc(pixels.size()));
      if (copy == nullptr) return {};
      std::memcpy(copy, pixels.data(), pixels.size());
      const std::size_t bytes = pixels.size();
      struct Held {
        uchar* data;
        std::size_t size;
      };
      auto* held = new Held{copy, bytes};
      // The row length is passed explicitly because the pixels are tightly packed, while QImage
      // would otherwise assume rows padded to four bytes: five Rgb8 pixels take 15 bytes, not 16.
      // QImage does not own the buffer; it calls the function below with `held` once its last
      // sharer is gone.
      return QImage(
          copy, static_cast<int>(image.width()), static_cast<int>(image.height()),
          static_cast<qsizetype>(image.width()) * channels, format,
          [](void* info) {
            auto* h = static_cast<Held*>(info);
            brisel::secure_wipe(h->data, h->size);
            std::free(h->data);
            delete h;
          },
          held);
    }
  }
  return {};
}

WindowImageProvider::WindowImageProvider(std::shared_ptr<WindowImageStore> store)
    : QQuickImageProvider(QQuickImageProvider::Image), store_(std::move(store)) {}

QImage WindowImageProvider::requestImage(const QString& id, QSize* size, const QSize& requested_size) {
  const qsizetype mark = id.indexOf(QStringLiteral("?rev="));
  // Zero means an empty name and -1 a missing marker; both are refused. For "preview?rev=12" the
  // mark is 7, the name is the 7 characters before it, and the revision starts 5 further on, past
  // "?rev=".
  if (mark <= 0 || !store_) return {};
  bool ok = false;
  const unsigned long long revision = id.mid(mark + 5).toULongLong(&ok);
  if (!ok) return {};
  auto image = store_->find(from_qstring(id.left(mark)), revision);
  if (!image) return {};
  QImage out = render_window_image(*image, requested_size);
  if (size) *size = out.size();
  return out;
}

}  // namespace zantle::ui
