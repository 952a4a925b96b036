#include "vxApplication.h"

#include <QAbstractEventDispatcher>
#include <QObject>
#include <clocale>

#include "core/kwBase.h"
#include "formulas/kwNumerix.h"
#include "records/kwRecords.h"
#include "items/kwTavoRefs.h"
#include "core/kwSync.h"
#include "core/kwThread.h"
#include "core/kwUtils.h"
#include "vxPaths.h"

namespace {
// The log is written whenever the event loop goes idle, so each user command's lines are in
// the file once the command is done.
QMetaObject::Connection idleFlush;
}  // namespace

std::string logFilePath() { return vx::tempFolder() + "/logfile.log"; }

void initApplication() {
  vx::tempFolder();  // created with mode 0700 when missing
  std::setlocale(LC_NUMERIC, "C");
  kw::openLogFile(logFilePath().c_str());
  if (auto* dispatcher = QAbstractEventDispatcher::instance(); dispatcher && !idleFlush)
    idleFlush = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [] { kw::flushLog(); });
  auto* engine = new kw::TNumerix();
  try {
    engine->registerBuiltins();
    engine->evaluate("5-2*1-3*1");
  } catch (...) {
    engine->release();
    throw;
  }
  kw::initSynchronize();
  kw::initFactory();
  kw::initThreads();
  verdanix::registerRecordClasses();
  verdanix::installDatasetReferenceLists();
  engine->release();
}

void doneApplication() {
  kw::doneThreads();
  kw::doneFactory();
  kw::doneSynchronize();
  QObject::disconnect(idleFlush);
  idleFlush = {};
  kw::closeLogFile();
}
