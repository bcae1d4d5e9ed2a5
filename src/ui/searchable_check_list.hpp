#pragma once
// A filterable list of check boxes: a search row with a counter, the list itself at a fixed
// height, and "Select all (filtered)" / "Clear all". The ticks live in the list's own table (one
// per item, shown or hidden by the filter): the rows on screen are only a view of it, so a tick
// on a row the search hides is kept and counted.

#include <QHash>
#include <QListWidget>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QWheelEvent;

#include "ui/wheel_notches.hpp"

namespace corvath::ui {

// The list area: the wheel scrolls the list by whole notches (one row per notch; smaller deltas
// add up) and never reaches the page around it. The keys move only among the rows the filter
// shows (Home, End, Page Up and Page Down too), and Space never ticks a row the filter hides.
class WheelStopList : public QListWidget {
 public:
  using QListWidget::QListWidget;
  // Makes a shown row current when the current one is hidden (or none is current); clears the
  // current row when no row is shown.
  void keep_current_shown();

 protected:
  void wheelEvent(QWheelEvent* event) override;
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  WheelNotches notches_;
};

class SearchableCheckList : public QWidget {
 public:
  struct Item {
    QString value;  // the key of the tick table
    QString label;  // what the row shows and the search looks in
  };

  SearchableCheckList(std::vector<Item> items, const std::function<bool(const QString& value)>& ticked,
                      int height, const QString& search_name, QWidget* parent);

  QLineEdit* search() const { return search_; }
  QLabel* counter() const { return counter_; }
  QListWidget* list() const { return list_; }
  QPushButton* select_all_button() const { return select_all_; }
  QPushButton* clear_all_button() const { return clear_all_; }

  int selected_count() const { return selected_; }
  bool is_ticked(const QString& value) const;
  void set_ticked(const QString& value, bool ticked);
  // Ticked values in item order, shown or hidden.
  std::vector<QString> ticked_values() const;
  // Values of the rows the current filter shows, in item order.
  std::vector<QString> shown_values() const;

  void select_all_filtered();
  void clear_all();

 private:
  bool shown(int row, const QString& filter) const;
  QString filter() const;
  void render();
  void sync_checks();
  void update_counter();

  std::vector<Item> items_;
  std::vector<QString> lower_;
  std::vector<char> ticks_;
  QHash<QString, int> index_;
  int selected_ = 0;
  QLineEdit* search_ = nullptr;
  QLabel* counter_ = nullptr;
  WheelStopList* list_ = nullptr;
  QPushButton* select_all_ = nullptr;
  QPushButton* clear_all_ = nullptr;
};

}  // namespace corvath::ui
