/*
 * Tests reference counting, class names and is/as checks of kw::TBase, and the factory that maps
 * names to creators. TCounted reports its destruction through a caller's flag, and TOther is a
 * TPersist without its own assign. FactoryScope pairs initFactory with doneFactory around each
 * factory test, since SingletonLivesUntilLastDone asserts that no factory exists when it starts.
 */
#include <gtest/gtest.h>

#include "CapturedLog.h"
#include "core/kwBase.h"

namespace probe {
// Sets *destroyed_ in its destructor when given a non-null flag, so a test sees the moment the
// last release deletes it.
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
  // The count starts at 1, so addRef gives 2, and only the release that reaches 0 runs the
  // destructor.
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
    // The failure message names the object's own class TOther, not the requested TCounted.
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
  // Names are case-sensitive. createObject throws on a miss, while createClass returns nullptr.
  EXPECT_THROW(kw::createObject("tcounted"), kw::Exception);
  EXPECT_EQ(kw::factory->createClass("Nope"), nullptr);
}

TEST(TFactory, SingletonLivesUntilLastDone) {
  ASSERT_EQ(kw::factory, nullptr);
  kw::initFactory();
  // Inits nest: the factory stays until there have been as many doneFactory calls as inits.
  kw::initFactory();
  kw::doneFactory();
  EXPECT_NE(kw::factory, nullptr);
  kw::doneFactory();
  EXPECT_EQ(kw::factory, nullptr);
  kw::doneFactory();  // harmless when none exists
}

// The texts a registry and a class without its own copy report, to the log and in the error.
TEST(TFactory, MessagesAndLogLines) {
  FactoryScope scope;
  vxtest::CapturedLog log;
  auto message = [](auto&& call) {
    try {
      call();
    } catch (const kw::Exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  kw::registerObject("TCounted", makeCounted);
  EXPECT_EQ(message([] { kw::registerObject("TCounted", makeOther); }),
            "registerObject -> Can not register object TCounted");
  EXPECT_EQ(message([] { kw::createObject("TMissing"); }), "createObject -> Can not create object TMissing");
  probe::TOther other;
  EXPECT_EQ(message([&] { other.assign(&other); }), "TPersist::assign -> not defined");
  // Each failure is logged before it is thrown. regClass logs once for each attempt, the refused
  // one too.
  EXPECT_EQ(log.text(),
            "TFactory::regClass -> TCounted\n"
            "TFactory::regClass -> TCounted\n"
            "registerObject -> Can not register object TCounted\n"
            "TFactory::createClass -> TMissing\n"
            "createObject -> Can not create object TMissing\n"
            "TPersist::assign -> not defined\n");
  // The refused second creator left the first in place.
  kw::TBase* o = kw::createObject("TCounted");
  EXPECT_EQ(o->className(), "TCounted");
  o->release();
}

}  // namespace
