#include <gtest/gtest.h>

#include "kwBase.h"

namespace probe {
class TCounted : public kw::TBase {
public:
  explicit TCounted(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~TCounted() override { if (destroyed_) *destroyed_ = true; }
  bool* destroyed_;
};
class TOther : public kw::TPersist {};
}  // namespace probe

class TPlain : public kw::TBase {};

namespace {

kw::TBase* makeCounted() { return new probe::TCounted(); }
kw::TBase* makeOther() { return new probe::TOther(); }

struct FactoryScope {
  FactoryScope() { kw::initFactory(); }
  ~FactoryScope() { kw::doneFactory(); }
};

TEST(TBase, CountStartsAtOneAndLastReleaseDestroys) {
  bool destroyed = false;
  auto* o = new probe::TCounted(&destroyed);
  EXPECT_EQ(o->addRef(), 2);
  EXPECT_EQ(o->release(), 1);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(o->release(), 0);
  EXPECT_TRUE(destroyed);
}

TEST(TBase, ClassNameIsBareDeclaredName) {
  probe::TCounted a;
  TPlain b;
  EXPECT_EQ(a.className(), "TCounted");
  EXPECT_EQ(b.className(), "TPlain");
  EXPECT_EQ(a.clone(), nullptr);
}

TEST(TBase, AsNamesTheObjectsOwnClassOnFailure) {
  probe::TOther o;
  kw::TBase* p = &o;
  EXPECT_FALSE(p->is<probe::TCounted>());
  EXPECT_TRUE(p->is<kw::TPersist>());
  try {
    p->as<probe::TCounted>();
    FAIL() << "no throw";
  } catch (const kw::Exception& e) {
    EXPECT_STREQ(e.what(), "TBase::as() -> TOther");
  }
  EXPECT_THROW(o.assign(p), kw::Exception);
}

TEST(TFactory, RegistersOnceAndCreatesByName) {
  FactoryScope scope;
  kw::registerObject("TCounted", makeCounted);
  EXPECT_THROW(kw::registerObject("TCounted", makeOther), kw::Exception);
  kw::TBase* o = kw::createObject("TCounted");
  EXPECT_EQ(o->className(), "TCounted");
  EXPECT_EQ(o->refCount(), 1);
  o->release();
  EXPECT_THROW(kw::createObject("tcounted"), kw::Exception);
  EXPECT_EQ(kw::factory->createClass("Nope"), nullptr);
}

TEST(TFactory, SingletonLivesUntilLastDone) {
  ASSERT_EQ(kw::factory, nullptr);
  kw::initFactory();
  kw::initFactory();
  kw::doneFactory();
  EXPECT_NE(kw::factory, nullptr);
  kw::doneFactory();
  EXPECT_EQ(kw::factory, nullptr);
  kw::doneFactory();  // harmless when none exists
}

}  // namespace
