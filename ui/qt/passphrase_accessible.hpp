#pragma once
// Assistive tools and password inputs. Qt Quick's accessibility gives a password-mode TextInput's
// clear text to anyone who asks for its value or text; under the factory installed here such an
// input is an editable, password text field with no value, no text and no selection to read, whose
// set-value and set-selection actions still reach the input.
#include <QObject>
#include <QtQml/qqmlregistration.h>

class QAccessibleInterface;

namespace zantle::ui {

// Installs the factory (once; later calls do nothing). The program's start installs it before any
// window exists, so no input is ever described by Qt's own interface first.
void install_passphrase_accessibility();

// The factory's function, for tests: the interface for `object` when it is a password-mode input.
QAccessibleInterface* passphrase_accessible_factory(const QString& class_name, QObject* object);

// QML's view of it: `PassphraseAccessibility.installed`.
class PassphraseAccessibility : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool installed READ installed CONSTANT FINAL)

 public:
  explicit PassphraseAccessibility(QObject* parent = nullptr);
  bool installed() const;
};

}  // namespace zantle::ui
