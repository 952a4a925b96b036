/*
 * Tests the data module TData and TWorkProgress. One TData serves the whole DataModule suite, with
 * the formula list pointed at a temporary folder. Those tests cover record normalization, view
 * numbering and reference holding, and a record that fails to parse. The WorkProgress tests
 * collect percentages through a static sink. Their TearDown clears the sink and restores the 500
 * ms delay, so each later test starts from that state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "CapturedLog.h"
#include "formulas/kwFormulaList.h"
#include "records/kwRecords.h"
#include "vxSamples.h"
#include "wqData.h"
#include "wqVerdanixForm16.h"

using namespace verdanix;

namespace {

// Two timed entries a minute apart. The same bytes feed both record classes below.
vxsamples::Bytes twoMeasurements() {
  vxsamples::ImageWriter w;
  w.time({2020, 5, 1, 10, 0, 0}).fo16(1, 2).time({2020, 5, 1, 10, 1, 0}).pri(3, 4);
  return w.bytes();
}

// Each call copies the bytes into its own image, so changing one record's image leaves the others
// alone. The returned TRef starts with a count of 1.
template <class R>
kw::TRef<R> makeRecord(const vxsamples::Bytes& b) {
  const int n = static_cast<int>(b.size());
  return kw::TRef<R>(new R(TVxData::copyImage(b.data(), n), n, nullptr));
}

class DataModule : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // The data module reads the protocol list shipped beside the test program; unknown
    // programs then go to this process's own folder.
    data = new TData();
    TFormulaList::instance()->setFolder(folder().path());
  }
  static void TearDownTestSuite() {
    delete data;
    data = nullptr;
  }
  static vxtest::TempFolder& folder() {
    static vxtest::TempFolder f;
    return f;
  }
  static TData* data;
  vxtest::CapturedLog log;
};
// Set once for the suite, so its counter keeps running across tests. That is why each test
// compares against a value read at its start.
TData* DataModule::data = nullptr;

TEST_F(DataModule, LoadsTheShippedProtocolList) {
  EXPECT_GT(TFormulaList::instance()->count(), 0);
}

TEST_F(DataModule, NormalizeKeepsARecord16AndConvertsOlderClasses) {
  auto newest = makeRecord<TVerdanixRecord16>(twoMeasurements());
  EXPECT_EQ(TData::NormalizeRecord(newest.get()), newest.get());
  EXPECT_EQ(newest->refCount(), 1);

  auto old = makeRecord<TVerdanixRecord13>(twoMeasurements());
  old->setDescription(1, "second");
  old->notes = "old notes";
  old->modified = true;
  // The result is a new object with a count of 1. It carries the old length, descriptions, notes
  // and modified flag, and the old record's count is not raised.
  kw::TRef<TVerdanixRecord16> converted(TData::NormalizeRecord(old.get()));
  ASSERT_NE(converted.get(), nullptr);
  EXPECT_NE(static_cast<TVxData*>(converted.get()), static_cast<TVxData*>(old.get()));
  EXPECT_EQ(converted->className(), "TVerdanixRecord16");
  EXPECT_EQ(converted->refCount(), 1);
  EXPECT_TRUE(converted->modified);
  EXPECT_EQ(converted->length, old->length);
  EXPECT_EQ(converted->description(1), "second");
  EXPECT_EQ(converted->notes, "old notes");
  EXPECT_EQ(old->refCount(), 1);

  // modified is copied, not forced: an unmodified old record gives an unmodified copy.
  old->modified = false;
  kw::TRef<TVerdanixRecord16> unmodified(TData::NormalizeRecord(old.get()));
  EXPECT_FALSE(unmodified->modified);
}

TEST_F(DataModule, ViewsAreNumberedAndAConvertedCopyGoesWithItsView) {
  const int before = data->counter();
  auto newest = makeRecord<TVerdanixRecord16>(twoMeasurements());
  std::unique_ptr<TDataForm> first(data->NewDataForm(newest.get()));
  EXPECT_EQ(first->caption(), "Untitled - " + std::to_string(before + 1));
  EXPECT_EQ(first->data(), newest.get());
  EXPECT_EQ(newest->refCount(), 2);

  auto old = makeRecord<TVerdanixRecord13>(twoMeasurements());
  std::unique_ptr<TDataForm> second(data->NewDataForm(old.get()));
  EXPECT_EQ(second->caption(), "Untitled - " + std::to_string(before + 2));
  EXPECT_NE(second->data(), static_cast<TVxData*>(old.get()));
  EXPECT_EQ(second->data()->refCount(), 1);  // the view holds the only reference
  EXPECT_EQ(old->refCount(), 1);
  EXPECT_EQ(static_cast<TVerdanixForm16*>(second.get())->datasets().size(), 2u);

  // Destroying the first view drops its reference, so the count falls from 2 back to 1.
  first.reset();
  EXPECT_EQ(newest->refCount(), 1);
}

TEST_F(DataModule, ARecordThatDoesNotParseMakesNoViewAndCountsNothing) {
  const int before = data->counter();
  auto record = makeRecord<TVerdanixRecord16>(twoMeasurements());
  vxsamples::Bytes bad = twoMeasurements();
  // One extra 0xEE byte after the two valid entries makes an image that does not parse. Length and
  // image are replaced together.
  bad.push_back(0xEE);
  std::free(record->image);
  record->length = static_cast<int>(bad.size());
  record->image = TVxData::copyImage(bad.data(), record->length);
  EXPECT_THROW(data->NewDataForm(record.get()), std::exception);
  EXPECT_EQ(record->refCount(), 1);
  // The failed NewDataForm leaves the count at 1 and does not advance the caption number.
  EXPECT_EQ(data->counter(), before);
}

}  // namespace

namespace {

// What a work in progress tells its sink.
class WorkProgress : public testing::Test {
protected:
  void SetUp() override {
    TWorkProgress::setSink([this](int percent) { told.push_back(percent); });
  }
  void TearDown() override {
    TWorkProgress::setSink({});
    TWorkProgress::setDelay(std::chrono::milliseconds(500));
  }
  std::vector<int> told;
};

TEST_F(WorkProgress, AQuickWorkShowsNothing) {
  {
    TWorkProgress work;
    // With the default delay, a thousand fast steps finish before any report. The sink hears
    // nothing, not even the end marker -1.
    for (int i = 0; i < 1000; ++i) work.step(i, 1000);
  }
  EXPECT_TRUE(told.empty());
}

TEST_F(WorkProgress, ALongWorkShowsItsProgressAndItsEndOnceNestedOrNot) {
  TWorkProgress::setDelay(std::chrono::milliseconds(0));
  {
    TWorkProgress outer;
    outer.step(1, 4);
    {
      TWorkProgress inner;  // a view made within a load
      // Step 10 of 8 would be 125 percent, and the report is capped at 100.
      inner.step(10, 8);   // never past 100
    }
    EXPECT_EQ(std::count(told.begin(), told.end(), -1), 0);
  }
  ASSERT_GE(told.size(), 2u);
  // 1 of 4 gives 25. The nested work's end sends no -1; only the outer end does, once.
  EXPECT_EQ(told.front(), 25);
  EXPECT_EQ(told.back(), -1);
  EXPECT_EQ(std::count(told.begin(), told.end(), -1), 1);
  for (int percent : told) EXPECT_LE(percent, 100);
}

// Opening a record reports its progress through the walk of its image.
TEST_F(WorkProgress, OpeningARecordStepsThroughItsImage) {
  TWorkProgress::setDelay(std::chrono::milliseconds(0));
  vxsamples::ImageWriter w;
  // 400 entries one second apart, with minutes from i / 60 and seconds from i % 60.
  for (int i = 0; i < 400; ++i) w.time({2020, 5, 1, 10, i / 60, i % 60}).fo16(1, 2);
  auto record = makeRecord<TVerdanixRecord16>(w.bytes());
  vxtest::CapturedLog log;
  { TVerdanixForm16 view(nullptr, record.get()); }
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(told.front(), 0);
  EXPECT_EQ(told.back(), -1);
  // Every report before the final -1 must not decrease, starting at 0, as the image is walked from
  // start to end.
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end() - 1));
}

}  // namespace
