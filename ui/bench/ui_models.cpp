// The window's row model against a plain list model. The application rebuilds a list whole on every
// change; the plain model then resets (or, knowing what changed, inserts one row), while
// RowListModel finds the difference itself. Both sides pay for building the new list.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QAbstractListModel>

#include "bench/bench_errors.hpp"
#include "ui/qt/main_window.hpp"

namespace {

using zantle::window::MessageEntry;

std::vector<MessageEntry> build_rows(int count, int generation) {
  std::vector<MessageEntry> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    rows.push_back(MessageEntry{"", "message-" + std::to_string(i),
                                "A message of ordinary length, number " + std::to_string(i),
                                "Delivered \xc2\xb7 " + std::to_string(generation), true, false, i % 2 == 0});
  }
  return rows;
}

class PlainModel final : public QAbstractListModel {
 public:
  int rowCount(const QModelIndex& = QModelIndex()) const override { return static_cast<int>(rows_.size()); }
  QVariant data(const QModelIndex&, int) const override { return {}; }
  void reset(std::vector<MessageEntry> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }
  void append(MessageEntry row) {
    beginInsertRows(QModelIndex(), rowCount(), rowCount());
    rows_.push_back(std::move(row));
    endInsertRows();
  }

 private:
  std::vector<MessageEntry> rows_;
};

constexpr int kRows = 10000;

void row_model_one_appended(benchmark::State& state) {
  zantle::ui::RowListModel<MessageEntry> model;
  model.replace_all(build_rows(kRows, 0));
  bool longer = false;
  for (auto _ : state) {
    longer = !longer;
    model.replace_all(build_rows(kRows + (longer ? 1 : 0), 0));
  }
}

void plain_model_one_inserted(benchmark::State& state) {
  PlainModel model;
  model.reset(build_rows(kRows, 0));
  for (auto _ : state) {
    auto rows = build_rows(kRows + 1, 0);
    model.append(rows.back());
    state.PauseTiming();
    model.reset(build_rows(kRows, 0));
    state.ResumeTiming();
  }
}

void row_model_all_changed(benchmark::State& state) {
  zantle::ui::RowListModel<MessageEntry> model;
  int generation = 0;
  model.replace_all(build_rows(kRows, generation));
  for (auto _ : state) model.replace_all(build_rows(kRows, ++generation));
}

void plain_model_reset(benchmark::State& state) {
  PlainModel model;
  int generation = 0;
  model.reset(build_rows(kRows, generation));
  for (auto _ : state) model.reset(build_rows(kRows, ++generation));
}

BENCHMARK(row_model_one_appended)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_model_one_inserted)->Unit(benchmark::kMillisecond);
BENCHMARK(row_model_all_changed)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_model_reset)->Unit(benchmark::kMillisecond);

}  // namespace

// Exits 1 when a benchmark ends with an error (bench/bench_errors.hpp).
int main(int argc, char** argv) { return zantle::bench::benchmark_main(argc, argv); }
