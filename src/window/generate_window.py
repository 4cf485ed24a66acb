#!/usr/bin/env python3
"""Writes the window's code from src/window/main_window.table.

  generate_window.py port TABLE OUTDIR   the Qt-free port: main_window_port.gen.{hpp,cpp} and
                                         recording_window.gen.{hpp,cpp}
  generate_window.py qt TABLE OUTDIR     MainWindow's Qt side: main_window.gen.{hpp,cpp}

One table drives both, so the names QML sees, the port the application writes through and the test
window can never drift apart. A file is rewritten only when its text changes (no needless rebuilds).
"""
import os
import shlex
import sys

SCALARS = {"int", "bool", "string"}
# A record's `wiped` field is a string that holds a secret (a decrypted message text): its type wipes
# it in every copy that goes, is overwritten or is moved from.
FIELD_TYPES = SCALARS | {"wiped"}


class Table:
    def __init__(self):
        self.records = []     # (name, [(field, type)])
        self.properties = []  # dict(name, type, initial, secret, record)
        self.callbacks = []   # (name, [(arg, type)])


def fail(where, message):
    sys.stderr.write(f"{where}: {message}\n")
    sys.exit(1)


def parse(path):
    table = Table()
    names = set()
    records = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            where = f"{path}:{number}"
            words = shlex.split(line, comments=True)
            if not words:
                continue
            kind, rest = words[0], words[1:]
            if kind == "record":
                if not rest:
                    fail(where, "a record needs a name")
                fields = []
                for word in rest[1:]:
                    field, _, type_ = word.partition(":")
                    if type_ not in FIELD_TYPES:
                        fail(where, f"field {field}: unknown type '{type_}'")
                    fields.append((field, type_))
                records[rest[0]] = fields
                table.records.append((rest[0], fields))
            elif kind == "property":
                if len(rest) < 2:
                    fail(where, "a property needs a name and a type")
                name, type_ = rest[0], rest[1]
                extra = rest[2:]
                secret = "secret" in extra
                extra = [w for w in extra if w != "secret"]
                record = None
                if type_.startswith("list<") and type_.endswith(">"):
                    element = type_[5:-1]
                    if element != "string" and element not in records:
                        fail(where, f"unknown row record '{element}'")
                    record = element
                elif type_ not in SCALARS and type_ != "image":
                    fail(where, f"unknown type '{type_}'")
                if secret and type_ != "string":
                    fail(where, "only a string can be secret")
                initial = extra[0] if extra else None
                if type_ == "int":
                    initial = int(initial or "0")
                elif type_ == "bool":
                    if initial not in (None, "true", "false"):
                        fail(where, "a bool starts true or false")
                    initial = initial == "true"
                elif type_ == "string":
                    initial = initial or ""
                elif record == "string":
                    initial = initial.split("|") if initial else []
                elif initial is not None:
                    fail(where, "only int, bool, string and list<string> take an initial value")
                if name in names:
                    fail(where, f"'{name}' is declared twice")
                names.add(name)
                table.properties.append(
                    dict(name=name, type=type_, initial=initial, secret=secret, record=record))
            elif kind == "callback":
                if not rest:
                    fail(where, "a callback needs a name")
                args = []
                for word in rest[1:]:
                    arg, _, type_ = word.partition(":")
                    if type_ not in SCALARS | {"secret"}:
                        fail(where, f"argument {arg}: unknown type '{type_}'")
                    args.append((arg, type_))
                if rest[0] in names:
                    fail(where, f"'{rest[0]}' is declared twice")
                names.add(rest[0])
                table.callbacks.append((rest[0], args))
            else:
                fail(where, f"unknown line kind '{kind}'")
    return table


def cpp_string(text):
    out = []
    for ch in text.encode("utf-8"):
        if ch in (0x22, 0x5C):
            out.append("\\" + chr(ch))
        elif 0x20 <= ch < 0x7F:
            out.append(chr(ch))
        else:
            out.append(f"\\x{ch:02x}\"\"")
    return '"' + "".join(out) + '"'


# ---- the Qt-free port ------------------------------------------------------------------------------

def std_type(p):
    t = p["type"]
    if t == "int":
        return "std::int32_t"
    if t == "bool":
        return "bool"
    if t == "string":
        return "brisel::SecretString" if p["secret"] else "std::string"
    if t == "image":
        return "WindowImage"
    if p["record"] == "string":
        return "std::vector<std::string>"
    return f"std::vector<{p['record']}>"


def field_type(t):
    return {"int": "std::int32_t", "bool": "bool", "string": "std::string", "wiped": "records::WipedText",
            "secret": "brisel::SecretString"}[t]


def field_default(t):
    return {"int": " = 0", "bool": " = false"}.get(t, "")


def std_initial(p):
    t = p["type"]
    if t == "int":
        return str(p["initial"])
    if t == "bool":
        return "true" if p["initial"] else "false"
    if t == "string":
        if not p["initial"]:
            return ""
        if p["secret"]:
            return f"brisel::SecretString(std::string_view({cpp_string(p['initial'])}))"
        return cpp_string(p["initial"])
    if p["record"] == "string" and p["initial"]:
        return "{" + ", ".join(cpp_string(s) for s in p["initial"]) + "}"
    return ""


def handler_type(args):
    return "std::function<void(" + ", ".join(field_type(t) for _, t in args) + ")>"


def arg_list(args):
    return ", ".join(f"{field_type(t)} {a}" for a, t in args)


HEADER = "// Generated from src/window/main_window.table by src/window/generate_window.py; do not edit.\n"


def port_header(table):
    o = [HEADER, "#pragma once\n",
         "#include <cstddef>", "#include <cstdint>", "#include <functional>", "#include <optional>",
         "#include <string>", "#include <string_view>", "#include <vector>", "",
         '#include "brisel-tools/src/secret.hpp"', '#include "src/records/wiped_text.hpp"',
         '#include "src/window/window_image.hpp"', "",
         "namespace zantle::window {", ""]
    o.append("// Row records held by the list properties.")
    for name, fields in table.records:
        o.append(f"struct {name} {{")
        for f, t in fields:
            o.append(f"  {field_type(t)} {f}{field_default(t)};")
        o.append(f"  friend bool operator==(const {name}&, const {name}&) = default;")
        o.append("};")
        o.append("")
    o.append("enum class WindowProperty : int {")
    for p in table.properties:
        o.append(f"  {p['name']},")
    o.append("};")
    o.append(f"inline constexpr std::size_t kWindowPropertyCount = {len(table.properties)};")
    o.append("std::string_view window_property_name(WindowProperty property);")
    o.append("std::optional<WindowProperty> window_property_from_name(std::string_view name);")
    o.append("")
    o.append("enum class WindowCallback : int {")
    for name, _ in table.callbacks:
        o.append(f"  {name},")
    o.append("};")
    o.append(f"inline constexpr std::size_t kWindowCallbackCount = {len(table.callbacks)};")
    o.append("std::string_view window_callback_name(WindowCallback callback);")
    o.append("")
    o.append("""// The one interface between the application and the window. Properties are read and written
// through it (a write of the stored value changes nothing and notifies nobody); each callback holds at
// most one handler, installed with on_<name> and invoked with <name>. Invoking a callback without a
// handler does nothing. Installing a handler while a callback runs is a broken invariant (it would
// replace the handler under its own feet) and panics. Belongs to the UI thread.
class MainWindowPort {
 public:
  MainWindowPort();
  virtual ~MainWindowPort();
  MainWindowPort(const MainWindowPort&) = delete;
  MainWindowPort& operator=(const MainWindowPort&) = delete;
""")
    for p in table.properties:
        t = std_type(p)
        o.append(f"  virtual {t} {p['name']}() const = 0;")
        o.append(f"  virtual void set_{p['name']}({t} value) = 0;")
    o.append("")
    for name, args in table.callbacks:
        o.append(f"  void on_{name}({handler_type(args)} handler);")
        o.append(f"  void {name}({arg_list(args)});")
    o.append("""
  // The window asks before it closes: true lets it close (also without a handler).
  void on_close_requested(std::function<bool()> handler);
  bool close_requested();

  // True while a callback handler (or the close-request handler) runs.
  bool callback_running() const { return running_ > 0; }

 private:
  void check_install(std::string_view name) const;
  class Running;
  int running_ = 0;
  std::function<bool()> close_requested_handler_;""")
    for name, args in table.callbacks:
        o.append(f"  {handler_type(args)} {name}_handler_;")
    o.append("};")
    o.append("")
    o.append("// A printable form of a property's value, for tests and diagnostics; secrets print redacted.")
    o.append("std::string describe_property(const MainWindowPort& window, WindowProperty property);")
    o.append("")
    o.append("}  // namespace zantle::window")
    return "\n".join(o) + "\n"


def port_source(table):
    o = [HEADER, '#include "src/window/main_window_port.hpp"', "",
         "#include <array>", "#include <utility>", "", "#include <fmt/format.h>", "",
         '#include "brisel-tools/src/panic.hpp"', '#include "src/records/record_json.hpp"', "",
         "namespace zantle::window {", ""]
    o += ["namespace {", ""]
    o.append(f"constexpr std::array<std::string_view, {len(table.properties)}> kPropertyNames = {{")
    for p in table.properties:
        o.append(f'    "{p["name"]}",')
    o.append("};")
    o.append(f"constexpr std::array<std::string_view, {len(table.callbacks)}> kCallbackNames = {{")
    for name, _ in table.callbacks:
        o.append(f'    "{name}",')
    o.append("};")
    o.append("""
std::string describe_text(const std::string& text) { return fmt::format("\\"{}\\"", text); }
std::string describe_text(const brisel::SecretString& text) {
  return text.empty() ? std::string("\\"\\"") : std::string("<redacted>");
}
std::string describe_text(bool value) { return value ? "true" : "false"; }
std::string describe_text(std::int32_t value) { return std::to_string(value); }
std::string describe_text(const WindowImage& image) { return image.describe(); }
""")
    for name, fields in table.records:
        o.append(f"std::string describe_text(const {name}& row) {{")
        o.append("  std::string out = \"{\";")
        for i, (f, _) in enumerate(fields):
            sep = ", " if i else ""
            o.append(f'  out += "{sep}{f}=" + describe_text(row.{f});')
        o.append("  return out + \"}\";")
        o.append("}")
    o.append("""template <class T>
std::string describe_text(const std::vector<T>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ", ";
    out += describe_text(rows[i]);
  }
  return out + "]";
}

}  // namespace

std::string_view window_property_name(WindowProperty property) {
  auto index = static_cast<std::size_t>(property);
  return index < kPropertyNames.size() ? kPropertyNames[index] : std::string_view();
}

std::optional<WindowProperty> window_property_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPropertyNames.size(); ++i) {
    if (kPropertyNames[i] == name) return static_cast<WindowProperty>(i);
  }
  return std::nullopt;
}

std::string_view window_callback_name(WindowCallback callback) {
  auto index = static_cast<std::size_t>(callback);
  return index < kCallbackNames.size() ? kCallbackNames[index] : std::string_view();
}

// Counts a running handler for the whole call, also when the handler throws.
class MainWindowPort::Running {
 public:
  explicit Running(int& counter) : counter_(counter) { ++counter_; }
  ~Running() { --counter_; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  int& counter_;
};

MainWindowPort::MainWindowPort() = default;
MainWindowPort::~MainWindowPort() = default;

void MainWindowPort::check_install(std::string_view name) const {
  if (running_ > 0) {
    brisel::panic("ui", fmt::format("a handler for '{}' was installed while a window callback was running", name));
  }
}

void MainWindowPort::on_close_requested(std::function<bool()> handler) {
  check_install("close_requested");
  close_requested_handler_ = std::move(handler);
}

bool MainWindowPort::close_requested() {
  if (!close_requested_handler_) return true;
  Running running(running_);
  return close_requested_handler_();
}
""")
    for name, args in table.callbacks:
        o.append(f"void MainWindowPort::on_{name}({handler_type(args)} handler) {{")
        o.append(f'  check_install("{name}");')
        o.append(f"  {name}_handler_ = std::move(handler);")
        o.append("}")
        o.append("")
        o.append(f"void MainWindowPort::{name}({arg_list(args)}) {{")
        o.append(f"  if (!{name}_handler_) return;")
        o.append("  Running running(running_);")
        call = ", ".join(a if t in ("int", "bool") else f"std::move({a})" for a, t in args)
        o.append(f"  {name}_handler_({call});")
        o.append("}")
        o.append("")
    o.append("std::string describe_property(const MainWindowPort& window, WindowProperty property) {")
    o.append("  switch (property) {")
    for p in table.properties:
        o.append(f"    case WindowProperty::{p['name']}:")
        o.append(f"      return describe_text(window.{p['name']}());")
    o.append("  }")
    o.append("  return {};")
    o.append("}")
    o.append("")
    o.append("}  // namespace zantle::window")
    return "\n".join(o) + "\n"


def recording_header(table):
    o = [HEADER, "#pragma once\n", "#include <cstddef>", "#include <vector>", "",
         '#include "src/window/main_window_port.hpp"', "",
         "namespace zantle::window {", ""]
    o.append("""// The window of the tests: holds every property with its initial value, and records what the
// application wrote. `writes` lists every setter call, `changes` only those that changed a value (the
// writes a real window would show). Callbacks are invoked as the window's elements would invoke them.
class RecordingWindow final : public MainWindowPort {
 public:
  RecordingWindow();
  ~RecordingWindow() override;
""")
    for p in table.properties:
        t = std_type(p)
        o.append(f"  {t} {p['name']}() const override;")
        o.append(f"  void set_{p['name']}({t} value) override;")
    o.append("""
  const std::vector<WindowProperty>& writes() const { return writes_; }
  const std::vector<WindowProperty>& changes() const { return changes_; }
  std::size_t write_count(WindowProperty property) const;
  std::size_t change_count(WindowProperty property) const;
  void clear_record();

 private:
  void note(WindowProperty property, bool changed);
  std::vector<WindowProperty> writes_;
  std::vector<WindowProperty> changes_;""")
    for p in table.properties:
        init = std_initial(p)
        init = f"{{{init}}}" if init else "{}"
        o.append(f"  {std_type(p)} {p['name']}_{init};")
    o.append("};")
    o.append("")
    o.append("}  // namespace zantle::window")
    return "\n".join(o) + "\n"


def recording_source(table):
    o = [HEADER, '#include "src/window/recording_window.hpp"', "", "#include <algorithm>",
         "#include <utility>", "", "namespace zantle::window {", ""]
    o.append("RecordingWindow::RecordingWindow() = default;")
    o.append("RecordingWindow::~RecordingWindow() = default;")
    o.append("""
void RecordingWindow::note(WindowProperty property, bool changed) {
  writes_.push_back(property);
  if (changed) changes_.push_back(property);
}

std::size_t RecordingWindow::write_count(WindowProperty property) const {
  return static_cast<std::size_t>(std::count(writes_.begin(), writes_.end(), property));
}

std::size_t RecordingWindow::change_count(WindowProperty property) const {
  return static_cast<std::size_t>(std::count(changes_.begin(), changes_.end(), property));
}

void RecordingWindow::clear_record() {
  writes_.clear();
  changes_.clear();
}
""")
    for p in table.properties:
        n, t = p["name"], std_type(p)
        if p["secret"]:
            o.append(f"{t} RecordingWindow::{n}() const {{ return {n}_.clone(); }}")
        else:
            o.append(f"{t} RecordingWindow::{n}() const {{ return {n}_; }}")
        o.append(f"void RecordingWindow::set_{n}({t} value) {{")
        o.append(f"  bool changed = !({n}_ == value);")
        o.append(f"  if (changed) {n}_ = std::move(value);")
        o.append(f"  note(WindowProperty::{n}, changed);")
        o.append("}")
        o.append("")
    o.append("}  // namespace zantle::window")
    return "\n".join(o) + "\n"


# ---- the Qt side ------------------------------------------------------------------------------------

def qt_type(p):
    t = p["type"]
    if t == "int":
        return "int"
    if t == "bool":
        return "bool"
    if t in ("string", "image"):
        return "QString"
    if p["record"] == "string":
        return "QStringList"
    return "zantle::ui::RowListModelBase*"


def qt_arg(t):
    return {"int": "int", "bool": "bool", "string": "const QString&", "secret": "const QString&"}[t]


def qt_initial(p):
    t = p["type"]
    if t == "int":
        return str(p["initial"])
    if t == "bool":
        return "true" if p["initial"] else "false"
    if t == "string":
        return f"QString::fromUtf8({cpp_string(p['initial'])})" if p["initial"] else ""
    if p["record"] == "string" and p["initial"]:
        return "QStringList{" + ", ".join(f"QString::fromUtf8({cpp_string(s)})" for s in p["initial"]) + "}"
    return ""


def qt_header(table):
    o = [HEADER, "#pragma once\n", "#include <cstdint>", "#include <memory>", "#include <string_view>", "",
         "#include <QObject>", "#include <QString>", "#include <QStringList>",
         "#include <QtQml/qqmlregistration.h>", "",
         '#include "src/window/main_window_port.hpp"', '#include "ui/qt/row_list_model.hpp"', "",
         "namespace zantle::ui {", "", "using window::WindowImage;"]
    for name, _ in table.records:
        o.append(f"using window::{name};")
    o.append("")
    for name, fields in table.records:
        o.append(f"template <>")
        o.append(f"struct RowTraits<window::{name}> {{")
        o.append("  static QHash<int, QByteArray> roles();")
        o.append(f"  static QVariant field(const window::{name}& row, int role);")
        o.append("};")
        o.append("")
    o.append("class WindowImageStore;")
    o.append("")
    o.append("""// The window's state for QML: every property of the table as a Qt property of the same name (images as
// "image://zantle/<name>?rev=N" sources, lists as persistent row models), every callback as an
// invokable of the same name. The application reaches it through MainWindowPort.
class MainWindow : public QObject, public window::MainWindowPort {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The window is created by the program.")""")
    for p in table.properties:
        n, qt = p["name"], qt_type(p)
        if p["record"] and p["record"] != "string":
            o.append(f"  Q_PROPERTY({qt} {n} READ qml_{n} CONSTANT FINAL)")
        elif p["type"] == "image" or p["record"] == "string":
            o.append(f"  Q_PROPERTY({qt} {n} READ qml_{n} NOTIFY {n}_changed FINAL)")
        else:
            o.append(f"  Q_PROPERTY({qt} {n} READ qml_{n} WRITE qml_set_{n} NOTIFY {n}_changed FINAL)")
    o.append("""
 public:
  // `images` receives every image the window holds, for the "image://zantle" provider; may be null.
  explicit MainWindow(std::shared_ptr<WindowImageStore> images = nullptr, QObject* parent = nullptr);
  ~MainWindow() override;
""")
    for p in table.properties:
        t = std_type(p)
        o.append(f"  {t} {p['name']}() const override;")
        o.append(f"  void set_{p['name']}({t} value) override;")
    o.append("")
    for p in table.properties:
        n, qt = p["name"], qt_type(p)
        if p["record"] and p["record"] != "string":
            o.append(f"  {qt} qml_{n}() const;")
        elif p["type"] == "image" or p["record"] == "string":
            o.append(f"  {qt} qml_{n}() const;")
        else:
            arg = "const QString&" if qt == "QString" else qt
            o.append(f"  {qt} qml_{n}() const;")
            o.append(f"  void qml_set_{n}({arg} value);")
    o.append("")
    for name, args in table.callbacks:
        a = ", ".join(f"{qt_arg(t)} {n}" for n, t in args)
        o.append(f"  Q_INVOKABLE void {name}({a});")
    o.append("")
    o.append("  // The preview's own close button: hides the overlay, then drops the attachment for the person icon.")
    o.append("  Q_INVOKABLE void close_preview();")
    o.append("")
    o.append(" Q_SIGNALS:")
    for p in table.properties:
        if p["record"] and p["record"] != "string":
            continue
        o.append(f"  void {p['name']}_changed();")
    o.append("")
    o.append(" private:")
    o.append("  void publish_image(std::string_view name, const window::WindowImage& image, std::uint64_t revision);")
    o.append("  std::shared_ptr<WindowImageStore> images_;")
    for p in table.properties:
        n = p["name"]
        if p["record"] and p["record"] != "string":
            o.append(f"  RowListModel<window::{p['record']}>* {n}_;")
        elif p["type"] == "image":
            o.append(f"  window::WindowImage {n}_;")
            o.append(f"  std::uint64_t {n}_revision_ = 0;")
        else:
            init = qt_initial(p)
            init = f"{{{init}}}" if init else "{}"
            o.append(f"  {qt_type(p)} {n}_{init};")
    o.append("};")
    o.append("")
    o.append("}  // namespace zantle::ui")
    return "\n".join(o) + "\n"


def qt_source(table):
    o = [HEADER, '#include "ui/qt/main_window.gen.hpp"', "", "#include <utility>", "",
         '#include "ui/qt/qt_text.hpp"', '#include "ui/qt/window_image_store.hpp"', "",
         "namespace zantle::ui {", ""]
    for name, fields in table.records:
        o.append(f"QHash<int, QByteArray> RowTraits<window::{name}>::roles() {{")
        o.append("  return {")
        for i, (f, _) in enumerate(fields):
            o.append(f'      {{Qt::UserRole + {i + 1}, "{f}"}},')
        o.append("  };")
        o.append("}")
        o.append("")
        o.append(f"QVariant RowTraits<window::{name}>::field(const window::{name}& row, int role) {{")
        o.append("  switch (role) {")
        for i, (f, t) in enumerate(fields):
            value = f"to_qstring(row.{f})" if t in ("string", "wiped") else f"row.{f}"
            o.append(f"    case Qt::UserRole + {i + 1}:")
            o.append(f"      return QVariant({value});")
        o.append("  }")
        o.append("  return {};")
        o.append("}")
        o.append("")
    inits = []
    for p in table.properties:
        if p["record"] and p["record"] != "string":
            inits.append(f"      {p['name']}_(new RowListModel<window::{p['record']}>(this))")
    o.append("MainWindow::MainWindow(std::shared_ptr<WindowImageStore> images, QObject* parent)")
    o.append("    : QObject(parent),")
    o.append("      images_(std::move(images)),")
    o.append(",\n".join(inits) + " {}")
    o.append("")
    secrets = [p for p in table.properties if p["secret"]]
    o.append("MainWindow::~MainWindow() {")
    for p in secrets:
        o.append(f"  wipe_qstring({p['name']}_);")
    o.append("}")
    o.append("")
    o.append("""void MainWindow::publish_image(std::string_view name, const window::WindowImage& image,
                               std::uint64_t revision) {
  if (images_) images_->publish(name, image, revision);
}
""")
    for p in table.properties:
        n, t = p["name"], std_type(p)
        if p["record"] and p["record"] != "string":
            o.append(f"{t} MainWindow::{n}() const {{ return {n}_->rows(); }}")
            o.append(f"void MainWindow::set_{n}({t} value) {{ {n}_->replace_all(std::move(value)); }}")
            o.append(f"RowListModelBase* MainWindow::qml_{n}() const {{ return {n}_; }}")
        elif p["record"] == "string":
            o.append(f"{t} MainWindow::{n}() const {{ return from_qstring_list({n}_); }}")
            o.append(f"void MainWindow::set_{n}({t} value) {{")
            o.append(f"  QStringList next = to_qstring_list(value);")
            o.append(f"  if (next == {n}_) return;")
            o.append(f"  {n}_ = std::move(next);")
            o.append(f"  Q_EMIT {n}_changed();")
            o.append("}")
            o.append(f"QStringList MainWindow::qml_{n}() const {{ return {n}_; }}")
        elif p["type"] == "image":
            o.append(f"{t} MainWindow::{n}() const {{ return {n}_; }}")
            o.append(f"void MainWindow::set_{n}({t} value) {{")
            o.append(f"  if (value == {n}_) return;")
            o.append(f"  {n}_ = std::move(value);")
            o.append(f"  ++{n}_revision_;")
            o.append(f'  publish_image("{n}", {n}_, {n}_revision_);')
            o.append(f"  Q_EMIT {n}_changed();")
            o.append("}")
            o.append(f"QString MainWindow::qml_{n}() const {{")
            o.append(f'  return image_source(u"{n}", {n}_, {n}_revision_);')
            o.append("}")
        elif p["type"] == "string":
            if p["secret"]:
                o.append(f"{t} MainWindow::{n}() const {{ return to_secret({n}_); }}")
                o.append(f"void MainWindow::set_{n}({t} value) {{")
                o.append(f"  QString next = to_qstring(value.view());")
                o.append(f"  if (next == {n}_) {{")
                o.append(f"    wipe_qstring(next);")
                o.append(f"    return;")
                o.append(f"  }}")
                o.append(f"  wipe_qstring({n}_);")
                o.append(f"  {n}_ = std::move(next);")
                o.append(f"  Q_EMIT {n}_changed();")
                o.append("}")
                o.append(f"void MainWindow::qml_set_{n}(const QString& value) {{")
                o.append(f"  if (value == {n}_) return;")
                o.append(f"  wipe_qstring({n}_);")
                o.append(f"  {n}_ = value;")
                o.append(f"  Q_EMIT {n}_changed();")
                o.append("}")
            else:
                o.append(f"{t} MainWindow::{n}() const {{ return from_qstring({n}_); }}")
                o.append(f"void MainWindow::set_{n}({t} value) {{ qml_set_{n}(to_qstring(value)); }}")
                o.append(f"void MainWindow::qml_set_{n}(const QString& value) {{")
                o.append(f"  if (value == {n}_) return;")
                o.append(f"  {n}_ = value;")
                o.append(f"  Q_EMIT {n}_changed();")
                o.append("}")
            o.append(f"QString MainWindow::qml_{n}() const {{ return {n}_; }}")
        else:
            qt = qt_type(p)
            o.append(f"{t} MainWindow::{n}() const {{ return {n}_; }}")
            o.append(f"void MainWindow::set_{n}({t} value) {{ qml_set_{n}(value); }}")
            o.append(f"{qt} MainWindow::qml_{n}() const {{ return {n}_; }}")
            o.append(f"void MainWindow::qml_set_{n}({qt} value) {{")
            o.append(f"  if (value == {n}_) return;")
            o.append(f"  {n}_ = value;")
            o.append(f"  Q_EMIT {n}_changed();")
            o.append("}")
        o.append("")
    for name, args in table.callbacks:
        a = ", ".join(f"{qt_arg(t)} {n}" for n, t in args)
        o.append(f"void MainWindow::{name}({a}) {{")
        conv = []
        for n, t in args:
            if t == "string":
                conv.append(f"from_qstring({n})")
            elif t == "secret":
                conv.append(f"to_secret({n})")
            else:
                conv.append(n)
        o.append(f"  window::MainWindowPort::{name}({', '.join(conv)});")
        o.append("}")
        o.append("")
    o.append("}  // namespace zantle::ui")
    return "\n".join(o) + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    if len(argv) != 4 or argv[1] not in ("port", "qt"):
        sys.stderr.write(__doc__)
        return 2
    table = parse(argv[2])
    out = argv[3]
    if argv[1] == "port":
        write_if_changed(os.path.join(out, "main_window_port.gen.hpp"), port_header(table))
        write_if_changed(os.path.join(out, "main_window_port.gen.cpp"), port_source(table))
        write_if_changed(os.path.join(out, "recording_window.gen.hpp"), recording_header(table))
        write_if_changed(os.path.join(out, "recording_window.gen.cpp"), recording_source(table))
    else:
        write_if_changed(os.path.join(out, "main_window.gen.hpp"), qt_header(table))
        write_if_changed(os.path.join(out, "main_window.gen.cpp"), qt_source(table))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
