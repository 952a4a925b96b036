#include "vxApplication.h"

#include <clocale>

#include "kwBase.h"
#include "kwNumerix.h"
#include "kwRecords.h"
#include "kwTavoRefs.h"
#include "kwSync.h"
#include "kwThread.h"
#include "kwUtils.h"
#include "vxPaths.h"

std::string logFilePath() { return vx::tempFolder() + "/logfile.log"; }

void initApplication() {
  vx::tempFolder();  // created with mode 0700 when missing
  std::setlocale(LC_NUMERIC, "C");
  kw::openLogFile(logFilePath().c_str());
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
  kw::closeLogFile();
}
