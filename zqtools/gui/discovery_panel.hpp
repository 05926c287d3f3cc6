#pragma once
// The left half of the window: finds devices and lists them.
#include <QString>
#include <QWidget>

#include "gui/form_values.hpp"

namespace zqtools::gui {

class ZQTools;

class Discovery : public QWidget {
  Q_OBJECT
 public:
  Discovery(ZQTools& app, QWidget* parent = nullptr);

  // The list's current sort column id ("" for none) and order ("", "ascending", "descending").
  QString sort_column() const { return sort_by_; }
  QString sort_order() const { return sort_order_; }
  // The filter field's text.
  ObservableText filter;

 private:
  ZQTools& app_;
  QString sort_by_;
  QString sort_order_;
};

}  // namespace zqtools::gui
