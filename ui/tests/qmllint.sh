#!/usr/bin/env bash
# qmllint over QML files against the built module "Zantle" (its type information names every window
# property): a name the window does not have fails. Access to ids of the enclosing file from inline
# components is allowed (Qt 6.4 has no bound-component pragma).
#   qmllint.sh <module output parent> <file.qml>...
set -euo pipefail
imports=$1
shift
qmllint=$(dirname "$(command -v qmake6 2>/dev/null || echo /usr/lib/qt6/bin/qmake6)")/qmllint
[[ -x $qmllint ]] || qmllint=/usr/lib/qt6/bin/qmllint
exec "$qmllint" -I "$imports" --unqualified disable "$@"
