// Reference readings that a record 16 keeps before its first time record.
#include <gtest/gtest.h>

#include "records/kwRecords.h"
#include "items/kwTavoRefs.h"
#include "records/kwVxTime.h"
#include "vxSamples.h"

using namespace verdanix;

TEST(Record16References, ReadingsBeforeAnyTimeRecordAreStampedAtTheStartOf2000) {
  installDatasetReferenceLists();
  vxsamples::ImageWriter w;
  w.zoli(22, 1, 1, 30, 500).par(66, 700, 1, 1);  // before any time record
  w.time({2024, 5, 17, 10, 0, 0}).zoli(22, 1, 1, 60, 1500);
  const vxsamples::Bytes& image = w.bytes();
  kw::TRef<TVerdanixRecord16> record(new TVerdanixRecord16(
      TVxData::copyImage(image.data(), static_cast<int>(image.size())), static_cast<int>(image.size()), nullptr));
  auto* lists = dynamic_cast<TDatasetReferenceLists*>(&record->references());
  ASSERT_NE(lists, nullptr);
  // Kept as references of their own (a time of zero would be no calendar date and dropped).
  ASSERT_EQ(lists->zoliCount(30), 1);
  ASSERT_EQ(lists->parCount(), 1);
  EXPECT_EQ(formatDeviceTime(lists->zoli.lists[30][0]->time), formatDeviceTime(TVerdanixTime::pack(2000, 1, 1, 0, 0, 0)));
  EXPECT_EQ(secondsSince2000(lists->zoli.lists[30][0]->time), 0);
  TVerdanixTime later = TVerdanixTime::pack(2024, 5, 17, 11, 0, 0);
  EXPECT_FLOAT_EQ(record->references().zoliReference(later, 30), 500.0f);
  EXPECT_FLOAT_EQ(record->references().parReference(later), 700.0f);
  EXPECT_FLOAT_EQ(record->references().zoliReference(later, 60), 1500.0f);
  setReferenceListsFactory(nullptr);
}
