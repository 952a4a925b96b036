#pragma once
// The data module: loads the protocol list at start-up, brings every record to the newest
// record class and makes the record views.
#include <QObject>

class TDataForm;

namespace verdanix {
class TVxData;
class TVerdanixRecord16;
}  // namespace verdanix

class TData : public QObject {
  Q_OBJECT
public:
  // Loads "config/protocols.xml" of the resource folder into the process-wide protocol list
  // when the file exists; a failed load leaves the constructor as an exception.
  explicit TData(QObject* owner = nullptr);

  // The record itself when it is a TVerdanixRecord16, else a new TVerdanixRecord16 with the
  // record merged in and its modified flag; the caller then owns the new record's reference.
  static verdanix::TVerdanixRecord16* NormalizeRecord(verdanix::TVxData* record);
  // A view of the record, captioned "Untitled - " and the count of views made. The caller
  // keeps its own reference on the record it passed; a parse error throws and makes no view.
  TDataForm* NewDataForm(verdanix::TVxData* record);

  int counter() const { return counter_; }

private:
  int counter_ = 0;
};

extern TData* Data;
