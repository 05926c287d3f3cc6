#include "gui/flasher_panel.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "gui/window.hpp"

namespace zqtools::gui {

FlasherFrame::FlasherFrame(ZQTools& app, QWidget* parent) : QWidget(parent), app_(app) {
  setObjectName("flash");
  setContentsMargins(5, 5, 5, 5);
  // The flashing form and the task list take this place.
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(tr("Firmware flasher"), this);
  title->setAlignment(Qt::AlignCenter);
  title->setEnabled(false);
  layout->addWidget(title);
}

}  // namespace zqtools::gui
