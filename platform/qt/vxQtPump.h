#pragma once
// Runs the main thread's message queue inside the Qt event loop: every posted message wakes
// the pump with one posted QEvent, and each such event dispatches one message.
#include <QEvent>
#include <QObject>

namespace vx {

class QtPump : public QObject {
  Q_OBJECT
public:
  // Makes the pump (on the calling thread, which must run the Qt event loop), hooks it to the
  // queue and makes processMessages run Qt's event processing. One pump at a time.
  QtPump();
  ~QtPump() override;

  static QEvent::Type wakeType();

protected:
  bool event(QEvent* e) override;
};

}  // namespace vx
