#include "gui/discovery_panel.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "gui/window.hpp"

namespace zqtools::gui {

Discovery::Discovery(ZQTools& app, QWidget* parent) : QWidget(parent), app_(app) {
  setObjectName("discovery");
  setContentsMargins(5, 5, 5, 5);
  sort_by_ = QString::fromStdString(app_.config["discovery_sort_by"].get<std::string>());
  sort_order_ = QString::fromStdString(app_.config["discovery_sort_order"].get<std::string>());
  filter.set(QString::fromStdString(app_.config["discovery_filter"].get<std::string>()));
  // The device list and its controls take this place.
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(tr("Device discovery"), this);
  title->setAlignment(Qt::AlignCenter);
  title->setEnabled(false);
  layout->addWidget(title);
}

}  // namespace zqtools::gui
