#pragma once
// Assistive tools and password inputs. Qt Quick's accessibility gives a password-mode TextInput's
// clear text to anyone who asks for its value or text; under the factory installed here such an
// input is an editable, password text field with no value, no text and no selection to read, whose
// set-value and set-selection actions still reach the input.
#include <QObject>
#include <QtQml/qqmlregistration.h>

class QAccessibleInterface;

namespace zantle::ui {

// Installs the factory, or moves it to the front of the factories asked (Qt Quick installs its own
// when it loads, and the newest is asked first). A secret input installs it when it is made (through
// the QML singleton below), before any assistive tool can ask about the input.
void install_passphrase_accessibility();

// The factory's function, for tests: the interface for `object` when it is a password-mode input.
QAccessibleInterface* passphrase_accessible_factory(const QString& class_name, QObject* object);

// QML's view of it: reading `PassphraseAccessibility.installed` makes the singleton, which installs
// the factory.
class PassphraseAccessibility : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool installed READ installed CONSTANT FINAL)

 public:
  explicit PassphraseAccessibility(QObject* parent = nullptr);
  bool installed() const;
  // Drops a description of `input` made before it became a password input (Qt describes an item as
  // soon as its accessibility properties are set, which may come before its echo mode), so the next
  // question gets this factory's answer.
  Q_INVOKABLE void forget_clear_description(QObject* input);
};

}  // namespace zantle::ui
