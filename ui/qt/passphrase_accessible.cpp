/*
 * Gives assistive tools a description of password inputs that tells nothing of what was typed, not
 * even its length. A factory placed ahead of Qt Quick's supplies it for text inputs whose echo
 * mode hides the text and leaves other objects to the factories after it. Qt caches the
 * description made for an object, so forget_clear_description() first renews the factory's place
 * and then drops a cached one of another kind, which makes the next query ask the factories again.
 */
#include "ui/qt/passphrase_accessible.hpp"

#include <QAccessible>
#include <QAccessibleObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QWindow>

namespace zantle::ui {
namespace {

bool g_installed = false;

// A password input as assistive tools see it: its kind, state and place, never its content.
class PassphraseAccessible final : public QAccessibleObject, public QAccessibleTextInterface {
 public:
  explicit PassphraseAccessible(QQuickItem* item) : QAccessibleObject(item) {}

  // Null once the input is destroyed, since the base class holds the object weakly; a description
  // can outlive its input, so the methods below check before use.
  QQuickItem* item() const { return static_cast<QQuickItem*>(object()); }

  QWindow* window() const override { return item() ? item()->window() : nullptr; }
  // Goes up past items that have no description of their own to the first that has one; if none is
  // found before the window's root item, the window is the parent.
  QAccessibleInterface* parent() const override {
    if (!item()) return nullptr;
    for (QQuickItem* p = item()->parentItem(); p; p = p->parentItem()) {
      // The window's root item stands for the window itself.
      if (item()->window() && p == item()->window()->contentItem()) break;
      if (QAccessibleInterface* i = QAccessible::queryAccessibleInterface(p)) return i;
    }
    return item()->window() ? QAccessible::queryAccessibleInterface(item()->window()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }

  QAccessible::Role role() const override { return QAccessible::EditableText; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.editable = true;
    s.passwordEdit = true;
    s.focusable = true;
    if (QQuickItem* i = item()) {
      s.focused = i->hasActiveFocus();
      s.disabled = !i->isEnabled();
      s.invisible = !i->isVisible();
    }
    return s;
  }
  QString text(QAccessible::Text) const override { return {}; }
  // Writing goes through the item's property although reading returns nothing, so a tool can still
  // fill in the passphrase. Only Value is accepted; other kinds of text are ignored.
  void setText(QAccessible::Text t, const QString& text) override {
    if (t == QAccessible::Value && item()) item()->setProperty("text", text);
  }
  QRect rect() const override {
    QQuickItem* i = item();
    if (!i || !i->window()) return {};
    const QRectF scene = i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
    return QRect(i->window()->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
  }
  // The cast to the base matters: with two bases the text interface lies at another address than
  // the start of this object, and the caller gets only a void pointer.
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return nullptr;
  }

  // The text interface: selections and the cursor can be set; nothing of the text is told.
  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int) override {
    if (item()) QMetaObject::invokeMethod(item(), "deselect");
  }
  void setSelection(int, int start, int end) override {
    if (item()) QMetaObject::invokeMethod(item(), "select", Q_ARG(int, start), Q_ARG(int, end));
  }
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int position) override {
    if (item()) item()->setProperty("cursorPosition", position);
  }
  QString text(int, int) const override { return {}; }
  QString textBeforeOffset(int, QAccessible::TextBoundaryType, int* start, int* end) const override {
    *start = *end = 0;
    return {};
  }
  QString textAfterOffset(int, QAccessible::TextBoundaryType, int* start, int* end) const override {
    *start = *end = 0;
    return {};
  }
  QString textAtOffset(int, QAccessible::TextBoundaryType, int* start, int* end) const override {
    *start = *end = 0;
    return {};
  }
  // Zero whatever is typed, as the count would tell the passphrase's length.
  int characterCount() const override { return 0; }
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int, int* start, int* end) const override {
    *start = *end = 0;
    return {};
  }
};

}  // namespace

// Null passes the object on to the next factory. The class is tested by name, and inherits() also
// accepts types derived from it. Qt takes ownership of the returned description.
QAccessibleInterface* passphrase_accessible_factory(const QString&, QObject* object) {
  auto* item = qobject_cast<QQuickItem*>(object);
  if (!item || !item->inherits("QQuickTextInput")) return nullptr;
  // TextInput.Normal is 0; every other echo mode hides the text.
  if (item->property("echoMode").toInt() == 0) return nullptr;
  return new PassphraseAccessible(item);
}

void install_passphrase_accessibility() {
  // The newest factory is asked first, and Qt Quick installs its own when it loads: ours is moved
  // behind it (to the end of the list) every time, so it keeps answering first for password inputs.
  QAccessible::removeFactory(&passphrase_accessible_factory);
  QAccessible::installFactory(&passphrase_accessible_factory);
  g_installed = true;
}

PassphraseAccessibility::PassphraseAccessibility(QObject* parent) : QObject(parent) {
  install_passphrase_accessibility();
}

bool PassphraseAccessibility::installed() const { return g_installed; }

void PassphraseAccessibility::forget_clear_description(QObject* input) {
  install_passphrase_accessibility();
  if (!input) return;
  // For a password input with nothing cached, the query itself builds our description, and that
  // one is kept. An input described while its echo mode was Normal still has Qt's, which is
  // deleted here.
  QAccessibleInterface* described = QAccessible::queryAccessibleInterface(input);
  if (described && !dynamic_cast<PassphraseAccessible*>(described))
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(described));
}

}  // namespace zantle::ui
