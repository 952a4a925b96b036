/*
 * Implements TBase's reference counting and demangled class names, TPersist's default assign, and
 * a name-to-creator registry reached through the global factory. initFactory and doneFactory
 * create and release that registry as a counted singleton. registerObject and createObject
 * dereference factory, so initFactory must come first.
 */
#include "core/kwBase.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace kw {

TBase* TBase::clone() { return nullptr; }

int TBase::addRef() { return count_.fetch_add(1) + 1; }

int TBase::release() {
  // fetch_sub returns the count before the drop, so left is the count after it; at zero the object
  // deletes itself and the caller must not touch it again.
  int left = count_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

std::string TBase::className() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // Keeps what follows the last ':', so "kw::TMStream" gives "TMStream"; a failed demangling falls
  // back to the raw name.
  auto pos = name.rfind(':');
  return pos == std::string::npos ? name : name.substr(pos + 1);
}

void TPersist::assign(TBase*) { throwError("TPersist::assign -> not defined"); }

void TPersist::assignTo(TPersist* destination) { destination->assign(this); }

TBase* TSimpleFactory::createClass(const char* name) {
  logPrint("TFactory::createClass -> %s\n", name);
  if (!isRegistered(name)) return nullptr;
  return creators_[name]();
}

bool TSimpleFactory::regClass(const char* name, TCreator creator) {
  logPrint("TFactory::regClass -> %s\n", name);
  if (isRegistered(name)) return false;
  creators_[name] = creator;
  return true;
}

bool TSimpleFactory::isRegistered(const char* name) { return creators_.count(name) != 0; }

TSimpleFactory* factory = nullptr;

bool initFactory() {
  acquireSingleton(factory);
  return true;
}

void doneFactory() { releaseSingleton(factory); }

void registerObject(const char* name, TCreator creator) {
  if (!factory->regClass(name, creator)) throwError("registerObject -> Can not register object %s", name);
}

TBase* createObject(const char* name) {
  TBase* object = factory->createClass(name);
  if (!object) throwError("createObject -> Can not create object %s", name);
  return object;
}

}  // namespace kw
