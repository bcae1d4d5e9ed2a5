#include "ui/searchable_check_list.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QMouseEvent>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "ui/ui_style.hpp"

#include <algorithm>

namespace corvath::ui {

namespace {

// A click anywhere on a row toggles it, as a click on a check box's text does, not only a click
// on its small indicator.
class RowToggleDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
    if (event->type() == QEvent::MouseButtonRelease) {
      auto* me = static_cast<QMouseEvent*>(event);
      if (me->button() == Qt::LeftButton && option.rect.contains(me->position().toPoint())) {
        const bool on = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        return model->setData(index, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
      }
    }
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) return true;
    return QStyledItemDelegate::editorEvent(event, model, option, index);
  }
};

}  // namespace

void WheelStopList::wheelEvent(QWheelEvent* event) {
  // One row per whole notch; a touchpad's small deltas add up to notches. Away from the user
  // scrolls up.
  const int units = -notches_.add(event->angleDelta().y());
  if (units != 0) {
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->value() + units * bar->singleStep());
  }
  event->accept();
}

namespace {
// The next row from `from` (itself included) in `step` direction that is shown, or -1.
int shown_from(const QListWidget& list, int from, int step) {
  for (int r = from; r >= 0 && r < list.count(); r += step)
    if (!list.isRowHidden(r)) return r;
  return -1;
}
}  // namespace

void WheelStopList::keep_current_shown() {
  const int cur = currentRow();
  if (cur >= 0 && cur < count() && !isRowHidden(cur)) return;
  int r = cur >= 0 ? shown_from(*this, cur, +1) : -1;
  if (r < 0) r = shown_from(*this, cur >= 0 ? cur : 0, -1);
  if (r < 0) r = shown_from(*this, 0, +1);
  if (r < 0) {
    setCurrentIndex(QModelIndex());
    return;
  }
  setCurrentRow(r, QItemSelectionModel::NoUpdate);
}

QModelIndex WheelStopList::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
  const int n = count();
  int cur = currentRow();
  if (cur < 0 || cur >= n || isRowHidden(cur)) cur = -1;
  auto walk = [&](int steps, int dir) {
    if (cur < 0) return shown_from(*this, dir > 0 ? 0 : n - 1, dir > 0 ? +1 : -1);
    int r = cur;
    for (int i = 0; i < steps; ++i) {
      const int next = shown_from(*this, r + dir, dir);
      if (next < 0) break;
      r = next;
    }
    return r;
  };
  // Rows a page holds, counted in rows on screen (the hidden ones take no room).
  const int row_px = std::max(1, sizeHintForRow(shown_from(*this, 0, +1) < 0 ? 0 : shown_from(*this, 0, +1)));
  const int page_rows = std::max(1, viewport()->height() / row_px - 1);
  int r = -1;
  switch (action) {
    case MoveHome: r = shown_from(*this, 0, +1); break;
    case MoveEnd: r = shown_from(*this, n - 1, -1); break;
    case MoveUp:
    case MovePrevious: r = walk(1, -1); break;
    case MoveDown:
    case MoveNext: r = walk(1, +1); break;
    case MovePageUp: r = walk(page_rows, -1); break;
    case MovePageDown: r = walk(page_rows, +1); break;
    default: return QListWidget::moveCursor(action, modifiers);
  }
  return r < 0 ? QModelIndex() : model()->index(r, 0, rootIndex());
}

void WheelStopList::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select) {
    keep_current_shown();
    const int cur = currentRow();
    if (cur < 0 || isRowHidden(cur)) {
      event->accept();  // nothing shown to tick
      return;
    }
  }
  QListWidget::keyPressEvent(event);
}

void WheelStopList::focusInEvent(QFocusEvent* event) {
  keep_current_shown();
  QListWidget::focusInEvent(event);
}

SearchableCheckList::SearchableCheckList(std::vector<Item> items,
                                         const std::function<bool(const QString& value)>& ticked, int height,
                                         const QString& search_name, QWidget* parent)
    : QWidget(parent), items_(std::move(items)) {
  setObjectName("check_list");
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);

  // Search row.
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 4);
  row->setSpacing(0);
  auto* glass = new QLabel(QStringLiteral("🔍"), this);
  glass->setFont(consolas(10));
  glass->setProperty("role", "hint");
  glass->setAccessibleName(search_name);
  row->addWidget(glass);
  row->addSpacing(4);
  search_ = new QLineEdit(this);
  search_->setObjectName("search");
  search_->setFont(consolas(10));
  search_->setProperty("role", "entry");
  search_->setAccessibleName(search_name);
  search_->setTextMargins(0, 3, 0, 3);
  row->addWidget(search_, 1);
  row->addSpacing(6);
  counter_ = new QLabel(this);
  counter_->setObjectName("counter");
  counter_->setFont(consolas(9));
  counter_->setProperty("role", "hint");
  counter_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  counter_->setMinimumWidth(QFontMetrics(counter_->font()).horizontalAdvance(QString(14, QChar('0'))));
  row->addWidget(counter_);
  v->addLayout(row);

  // The list, exactly `height` pixels tall whatever it holds.
  list_ = new WheelStopList(this);
  list_->setObjectName("check_rows");
  list_->setAccessibleName(search_name.startsWith("Search ") ? search_name.mid(7, 1).toUpper() + search_name.mid(8)
                                                              : search_name);
  list_->setFixedHeight(height);
  list_->setFont(consolas(9));
  list_->setProperty("role", "checklist");
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setFocusPolicy(Qt::StrongFocus);
  list_->setUniformItemSizes(true);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ticks_.assign(items_.size(), 0);
  lower_.reserve(items_.size());
  index_.reserve(static_cast<qsizetype>(items_.size()));
  for (std::size_t i = 0; i < items_.size(); ++i) {
    lower_.push_back(items_[i].label.toLower());
    index_.insert(items_[i].value, static_cast<int>(i));
    ticks_[i] = ticked(items_[i].value) ? 1 : 0;
    selected_ += ticks_[i];
    auto* item = new QListWidgetItem(items_[i].label, list_);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setCheckState(ticks_[i] ? Qt::Checked : Qt::Unchecked);
  }
  connect(list_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
    const int r = list_->row(item);
    if (r < 0 || r >= static_cast<int>(ticks_.size())) return;
    const char now = item->checkState() == Qt::Checked ? 1 : 0;
    if (now == ticks_[r]) return;
    selected_ += now - ticks_[r];
    ticks_[r] = now;
    update_counter();
  });
  list_->setItemDelegate(new RowToggleDelegate(list_));
  v->addWidget(list_);

  // Buttons.
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 4, 0, 0);
  buttons->setSpacing(0);
  select_all_ = new QPushButton(QStringLiteral("Select all (filtered)"), this);
  select_all_->setFont(consolas(8));
  select_all_->setProperty("role", "small_text");
  select_all_->setCursor(Qt::PointingHandCursor);
  select_all_->setFlat(true);
  buttons->addWidget(select_all_);
  buttons->addSpacing(4);
  clear_all_ = new QPushButton(QStringLiteral("Clear all"), this);
  clear_all_->setFont(consolas(8));
  clear_all_->setProperty("role", "small");
  clear_all_->setCursor(Qt::PointingHandCursor);
  clear_all_->setFlat(true);
  buttons->addWidget(clear_all_);
  buttons->addStretch(1);
  v->addLayout(buttons);

  connect(search_, &QLineEdit::textChanged, this, [this] { render(); });
  connect(select_all_, &QPushButton::clicked, this, [this] { select_all_filtered(); });
  connect(clear_all_, &QPushButton::clicked, this, [this] { clear_all(); });
  render();
}

QString SearchableCheckList::filter() const { return search_->text().trimmed().toLower(); }

bool SearchableCheckList::shown(int row, const QString& f) const {
  return f.isEmpty() || lower_[static_cast<std::size_t>(row)].contains(f);
}

void SearchableCheckList::render() {
  const QString f = filter();
  const int n = static_cast<int>(items_.size());
  list_->setUpdatesEnabled(false);
  for (int r = 0; r < n; ++r) list_->setRowHidden(r, !shown(r, f));
  list_->keep_current_shown();
  list_->setUpdatesEnabled(true);
  update_counter();
}

void SearchableCheckList::sync_checks() {
  const QSignalBlocker block(list_);
  for (int r = 0; r < static_cast<int>(items_.size()); ++r) {
    QListWidgetItem* item = list_->item(r);
    const Qt::CheckState want = ticks_[static_cast<std::size_t>(r)] ? Qt::Checked : Qt::Unchecked;
    if (item->checkState() != want) item->setCheckState(want);
  }
  list_->viewport()->update();
}

void SearchableCheckList::update_counter() { counter_->setText(QString::number(selected_) + " selected"); }

bool SearchableCheckList::is_ticked(const QString& value) const {
  auto it = index_.find(value);
  return it != index_.end() && ticks_[static_cast<std::size_t>(*it)];
}

void SearchableCheckList::set_ticked(const QString& value, bool ticked) {
  auto it = index_.find(value);
  if (it == index_.end()) return;
  list_->item(*it)->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
}

std::vector<QString> SearchableCheckList::ticked_values() const {
  std::vector<QString> out;
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (ticks_[i]) out.push_back(items_[i].value);
  return out;
}

std::vector<QString> SearchableCheckList::shown_values() const {
  std::vector<QString> out;
  const QString f = filter();
  for (int r = 0; r < static_cast<int>(items_.size()); ++r)
    if (shown(r, f)) out.push_back(items_[static_cast<std::size_t>(r)].value);
  return out;
}

void SearchableCheckList::select_all_filtered() {
  const QString f = filter();
  for (int r = 0; r < static_cast<int>(items_.size()); ++r) {
    auto& t = ticks_[static_cast<std::size_t>(r)];
    if (shown(r, f) && !t) {
      t = 1;
      ++selected_;
    }
  }
  sync_checks();
  render();
}

void SearchableCheckList::clear_all() {
  std::fill(ticks_.begin(), ticks_.end(), 0);
  selected_ = 0;
  sync_checks();
  render();
}

}  // namespace corvath::ui
