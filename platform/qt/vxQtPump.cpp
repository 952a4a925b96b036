#include "vxQtPump.h"

#include <QCoreApplication>

#include "vxMessages.h"

namespace vx {

QEvent::Type QtPump::wakeType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

QtPump::QtPump() {
  setMainThread();
  const QEvent::Type type = wakeType();
  setWakeHook([this, type] { QCoreApplication::postEvent(this, new QEvent(type)); });
  setProcessMessagesHook([] { QCoreApplication::processEvents(); });
}

QtPump::~QtPump() {
  // After this no worker can post to the object any more; Qt drops the events still queued.
  setWakeHook({});
  setProcessMessagesHook({});
}

bool QtPump::event(QEvent* e) {
  if (e->type() == wakeType()) {
    pumpOne();
    return true;
  }
  return QObject::event(e);
}

}  // namespace vx
