#pragma once
// The flasher's form values, shared by both panels: observable texts that an entry binds to.
#include <QObject>
#include <QString>
#include <QStringList>

namespace zqtools::gui {

class ObservableText : public QObject {
  Q_OBJECT
 public:
  explicit ObservableText(QObject* parent = nullptr) : QObject(parent) {}
  QString get() const { return value_; }
  void set(const QString& value) {
    if (value == value_) return;
    value_ = value;
    emit changed(value_);
  }

 signals:
  void changed(const QString& value);

 private:
  QString value_;
};

struct FormValues {
  ObservableText ip_address;
  ObservableText username;
  ObservableText password;
  ObservableText firmware;
  // The firmware drop-down's choices.
  QStringList firmwares;
};

}  // namespace zqtools::gui
