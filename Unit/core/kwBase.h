/*
 * Defines TBase, a virtual root with checked casts whose atomic count starts at 1 and whose
 * release deletes at 0, and TRef, which holds one of those counts. It also declares the TPersist
 * and TFactory interfaces, a map-backed factory, and the acquire and release steps that share one
 * global object by counting.
 */
#pragma once
// Counted root class, safe casts and the class registry.
#include <atomic>
#include <map>
#include <string>

#include "core/kwUtils.h"

namespace kw {

class TBase {
public:
  TBase() = default;
  // A copy starts with its own count of 1 rather than the source's; assignment likewise leaves the
  // count alone.
  TBase(const TBase&) : count_(1) {}
  TBase& operator=(const TBase&) { return *this; }
  virtual ~TBase() = default;

  virtual TBase* clone();
  virtual int addRef();
  virtual int release();

  std::string className() const;
  int refCount() const { return count_.load(); }

  template <class T>
  T* as() {
    T* p = dynamic_cast<T*>(this);
    if (!p) throwError("TBase::as() -> %s", className().c_str());
    return p;
  }
  template <class T>
  bool is() {
    return dynamic_cast<T*>(this) != nullptr;
  }

private:
  std::atomic<int> count_{1};
};

// Free forms of the casts, for callers holding a TBase*.
template <class T>
T* as(TBase* object) { return object->as<T>(); }
template <class T>
bool is(TBase* object) { return object->is<T>(); }

// Holds one counted reference; releases it when it goes.
template <class T>
class TRef {
public:
  TRef() = default;
  // Adopts the count the caller already holds, without addRef; only the copy constructor below
  // adds one.
  explicit TRef(T* adopted) : p_(adopted) {}
  TRef(const TRef& o) : p_(o.p_) { if (p_) p_->addRef(); }
  TRef(TRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  // Takes o by value, so copying or moving into it does the counting, and the old pointer is
  // released when o goes.
  TRef& operator=(TRef o) { std::swap(p_, o.p_); return *this; }
  ~TRef() { if (p_) p_->release(); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the held count to the caller, who must release it.
  T* detach() { T* p = p_; p_ = nullptr; return p; }
  void reset(T* adopted = nullptr) { TRef(adopted).swap(*this); }
  void swap(TRef& o) noexcept { std::swap(p_, o.p_); }

private:
  T* p_ = nullptr;
};

// TBase is a virtual base throughout, so an object mixing several of these interfaces has one
// count.
class TPersist : public virtual TBase {
public:
  virtual void assign(TBase* source);
  virtual void assignTo(TPersist* destination);
  ~TPersist() override = default;
};

using TCreator = TBase* (*)();

class TFactory : public virtual TBase {
public:
  virtual TBase* createClass(const char* name) = 0;
  virtual bool regClass(const char* name, TCreator creator) = 0;
  virtual bool isRegistered(const char* name) = 0;
  ~TFactory() override = default;
};

class TSimpleFactory : public TFactory {
public:
  TBase* createClass(const char* name) override;
  bool regClass(const char* name, TCreator creator) override;
  bool isRegistered(const char* name) override;

private:
  std::map<std::string, TCreator> creators_;
};

// The process-wide registry (null before initFactory).
extern TSimpleFactory* factory;
bool initFactory();
void doneFactory();
void registerObject(const char* name, TCreator creator);
TBase* createObject(const char* name);

// The counted-singleton steps shared by the registry, the synchroniser and the thread pool.
template <class T>
T* acquireSingleton(T*& global) {
  // The first acquire creates the object with count 1; each later one adds a count, to be matched
  // by one releaseSingleton.
  if (!global) global = new T();
  else global->addRef();
  return global;
}
template <class T>
void releaseSingleton(T*& global) {
  // release deletes the object at zero, so the global is cleared then and the next acquire creates
  // a fresh one.
  if (global && global->release() == 0) global = nullptr;
}

}  // namespace kw
