#pragma once
// The right half of the window: the flashing form and the list of flash tasks.
#include <memory>
#include <vector>

#include <QWidget>

#include "gui/flash_task.hpp"

namespace zqtools::gui {

class ZQTools;

class FlasherFrame : public QWidget {
  Q_OBJECT
 public:
  FlasherFrame(ZQTools& app, QWidget* parent = nullptr);

  // Every task created since the window opened, in creation order; never shrinks.
  std::vector<std::shared_ptr<FlashTask>> flash_tasks;

 private:
  ZQTools& app_;
};

}  // namespace zqtools::gui
