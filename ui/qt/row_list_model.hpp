#pragma once
// The persistent list model behind every list property of the window. A new list replaces the old
// one by difference: rows equal at both ends stay untouched, changed rows in the middle are
// updated in place, and only the surplus is inserted or removed, so a view keeps its scroll
// position and its row instances, and an unchanged list signals nothing.
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace zantle::ui {

// What a row record shows: its role names and the value of a role (specialised per record).
template <class R>
struct RowTraits;

class RowListModelBase : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY count_changed FINAL)

 public:
  using QAbstractListModel::QAbstractListModel;
  virtual int count() const = 0;

 Q_SIGNALS:
  void count_changed();
};

template <class R>
class RowListModel final : public RowListModelBase {
 public:
  using RowListModelBase::RowListModelBase;

  int count() const override { return static_cast<int>(rows_.size()); }
  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : count();
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size()) return {};
    return RowTraits<R>::field(rows_[static_cast<std::size_t>(index.row())], role);
  }
  QHash<int, QByteArray> roleNames() const override { return RowTraits<R>::roles(); }

  const std::vector<R>& rows() const { return rows_; }

  void replace_all(std::vector<R> next) {
    const std::size_t old_size = rows_.size();
    const std::size_t new_size = next.size();
    std::size_t prefix = 0;
    while (prefix < old_size && prefix < new_size && rows_[prefix] == next[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < old_size - prefix && suffix < new_size - prefix &&
           rows_[old_size - 1 - suffix] == next[new_size - 1 - suffix]) {
      ++suffix;
    }
    const std::size_t old_mid = old_size - prefix - suffix;
    const std::size_t new_mid = new_size - prefix - suffix;
    const std::size_t common = std::min(old_mid, new_mid);
    // Rows present on both sides change in place, one signal per run of changed rows.
    std::size_t run_start = 0;
    bool in_run = false;
    for (std::size_t i = prefix; i < prefix + common; ++i) {
      bool changed = !(rows_[i] == next[i]);
      if (changed) {
        rows_[i] = std::move(next[i]);
        if (!in_run) {
          run_start = i;
          in_run = true;
        }
      } else if (in_run) {
        Q_EMIT dataChanged(index(static_cast<int>(run_start)), index(static_cast<int>(i - 1)));
        in_run = false;
      }
    }
    if (in_run) Q_EMIT dataChanged(index(static_cast<int>(run_start)), index(static_cast<int>(prefix + common - 1)));
    if (new_mid > old_mid) {
      const std::size_t at = prefix + common;
      const std::size_t n = new_mid - old_mid;
      beginInsertRows(QModelIndex(), static_cast<int>(at), static_cast<int>(at + n - 1));
      rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(next.begin() + static_cast<std::ptrdiff_t>(at)),
                   std::make_move_iterator(next.begin() + static_cast<std::ptrdiff_t>(at + n)));
      endInsertRows();
      Q_EMIT count_changed();
    } else if (old_mid > new_mid) {
      const std::size_t at = prefix + common;
      const std::size_t n = old_mid - new_mid;
      beginRemoveRows(QModelIndex(), static_cast<int>(at), static_cast<int>(at + n - 1));
      rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(at), rows_.begin() + static_cast<std::ptrdiff_t>(at + n));
      endRemoveRows();
      Q_EMIT count_changed();
    }
  }

 private:
  std::vector<R> rows_;
};

}  // namespace zantle::ui
