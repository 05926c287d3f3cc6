/*
 * Helpers for Qt windows: finding a bundled file, setting a window's icon, spacing a widget's
 * layout, asking the user for a firmware file or a folder, and reading, writing and checking
 * geometry text of the form WxH+X+Y. resource_path feeds set_icon, and parse_geometry, built on
 * whole_number, feeds ensure_geometry_visible. That check returns a given default when the text
 * does not parse or no monitor shows enough of the window.
 */
#include "qtutils/utils.hpp"

#include <algorithm>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QIcon>
#include <QLayout>
#include <QScreen>
#include <QWidget>

namespace qtutils {

Q_LOGGING_CATEGORY(lcUtils, "qtutils")

QString resource_path(const QString& relative_path) {
  // The Qt resource system is tried first; a path absent there is resolved against the current
  // working directory, whether or not that file exists.
  const QString compiled = QStringLiteral(":/") + relative_path;
  if (QFile::exists(compiled)) return compiled;
  return QDir::current().absoluteFilePath(relative_path);
}

void set_icon(QWidget* window, const QString& icon, const std::optional<QString>& alt_icon) {
#ifdef Q_OS_WIN
  const QString file = resource_path(icon);
#else
  // Outside Windows an alt_icon, when given, is loaded instead of icon; on Windows alt_icon is
  // ignored.
  const QString file = resource_path(alt_icon ? *alt_icon : icon);
#endif
  QIcon picture(file);
  if (!QFile::exists(file) || picture.isNull()) {
    throw std::runtime_error("cannot load the icon " + file.toStdString());
  }
  window->setWindowIcon(picture);
}

void add_padding(QWidget* element, int x, int y) {
  QLayout* layout = element->layout();
  if (layout == nullptr) return;
  // A grid's spacing lies between two children, so each child's own padding counts twice there.
  if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
    grid->setHorizontalSpacing(2 * x);
    grid->setVerticalSpacing(2 * y);
  } else {
    // Other layouts have one spacing for both directions, so the larger padding sets it: x=4, y=6
    // gives spacing 12, with margins of 4 across and 6 down.
    layout->setSpacing(2 * std::max(x, y));
  }
  layout->setContentsMargins(x, y, x, y);
}

QString select_location(const QString& current_path, bool get_file, QWidget* parent) {
  QString start = QFileInfo(current_path.isEmpty() ? QStringLiteral("x") : current_path).absolutePath();
  if (!QFileInfo(start).isDir()) start = QDir::currentPath();
  QString chosen;
  if (get_file) {
    chosen = QFileDialog::getOpenFileName(parent, QObject::tr("Select firmware file"), start,
                                          QStringLiteral("*.bin (*.bin)"));
  } else {
    chosen = QFileDialog::getExistingDirectory(parent, QObject::tr("Select folder"), start);
  }
  // A cancelled dialog gives an empty string, which stays empty instead of becoming an absolute
  // path.
  return chosen.isEmpty() ? QString() : QFileInfo(chosen).absoluteFilePath();
}

namespace {

int whole_number(const QString& text) {
  bool ok = false;
  const int value = text.toInt(&ok);
  if (!ok) throw std::invalid_argument("'" + text.toStdString() + "' is not a whole number");
  return value;
}

}  // namespace

Geometry parse_geometry(const QString& text) {
  // Trace: "800x600+10+20" has its plus at 7, so the size parts are 800 and 600 and the position
  // parts 10 and 20; an empty or non-numeric part makes whole_number throw.
  const qsizetype plus = text.indexOf('+');
  if (plus < 0) throw std::invalid_argument("'" + text.toStdString() + "' has no position");
  const QStringList size = text.left(plus).split('x');
  const QStringList position = text.mid(plus + 1).split('+');
  if (size.size() != 2 || position.size() != 2) {
    throw std::invalid_argument("'" + text.toStdString() + "' is not of the form WxH+X+Y");
  }
  return {whole_number(size[0]), whole_number(size[1]), whole_number(position[0]), whole_number(position[1])};
}

QString format_geometry(const Geometry& g) {
  return QStringLiteral("%1x%2+%3+%4").arg(g.width).arg(g.height).arg(g.x).arg(g.y);
}

QString ensure_geometry_visible(const QString& geometry, const std::vector<QRect>& monitors,
                                const QString& default_geometry, int visible_width, int visible_height) {
  Geometry g;
  try {
    g = parse_geometry(geometry);
  } catch (const std::exception& error) {
    qCWarning(lcUtils, "Error parsing geometry: %s", error.what());
    return default_geometry;
  }
  // The window counts as visible when a strip along its top, visible_width wide (or the window's
  // width if narrower) and visible_height tall, lies inside one monitor at the window's left or
  // right end. For 1000x800-100+0 on 0,0 1920x1080 with width 200, the left strip fails, but the
  // right strip at x=700 fits.
  const int strip_width = std::min(g.width, visible_width);
  // Edges are inclusive on both sides: a strip that touches a monitor's edge is inside it.
  const auto inside = [&](const QRect& m, int left, int top) {
    return left >= m.x() && top >= m.y() && left + strip_width <= m.x() + m.width() &&
           top + visible_height <= m.y() + m.height();
  };
  for (const QRect& monitor : monitors) {
    if (inside(monitor, g.x, g.y) || inside(monitor, g.x + g.width - strip_width, g.y)) return geometry;
  }
  return default_geometry;
}

QString ensure_geometry_visible(const QString& geometry, const QString& default_geometry, int visible_width,
                                int visible_height) {
  std::vector<QRect> monitors;
  // The overload for the live desktop collects every screen's geometry and defers to the overload
  // above.
  for (const QScreen* screen : QGuiApplication::screens()) monitors.push_back(screen->geometry());
  return ensure_geometry_visible(geometry, monitors, default_geometry, visible_width, visible_height);
}

}  // namespace qtutils
