#pragma once
// Acting on a modal dialog from a test: the call that opens it blocks, so the action has to be
// arranged before it.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

// Runs `fn` on the modal dialog of type T once it is visible; closes any modal window still
// open after 5 s so that a dialog that never comes cannot hang the test.
template <typename T>
void when_open(std::function<void(T&)> fn) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, fn] {
    auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
    if (dialog == nullptr || !dialog->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    fn(*dialog);
  });
  timer->start();
  QTimer::singleShot(5000, [] {
    if (auto* w = QApplication::activeModalWidget()) w->close();
  });
}
