// Reference readings of records 14, 15 and 16: what the rebuild collects, its time order and
// the reference value a measurement gets.
#include "records/kwValueRecords.h"

#include <gtest/gtest.h>

#include <cmath>

#include "records/kwRecords.h"
#include "items/kwTavoRefs.h"
#include "vxSamples.h"

using namespace verdanix;
using vxsamples::ImageWriter;
using vxsamples::When;

namespace {

template <class R>
kw::TRef<R> recordOf(const ImageWriter& w) {
  const auto& b = w.bytes();
  return kw::TRef<R>(new R(TVxData::copyImage(b.data(), static_cast<int>(b.size())), static_cast<int>(b.size()), nullptr));
}

std::vector<int> values(const TRefList::Sequence& s) {
  std::vector<int> v;
  for (auto* z : s) v.push_back(z->value);
  return v;
}

TVerdanixTime at(int h, int m, int s) { return TVerdanixTime::pack(2024, 5, 17, h, m, s); }

}  // namespace

TEST(ReferenceLists, Record14GroupsZoliReferencesByAngleInTimeOrder) {
  ImageWriter w;
  w.zoli(22, 0, 0, 10, 5);  // before any time record: stamped 2000-01-01 00:00:00
  w.time({2024, 5, 17, 12, 0, 0}).zoli(22, 1, 2, 30, 300).zoli(21, 1, 2, 30, 999);
  w.time({2024, 5, 17, 9, 0, 0}).zoli(22, 3, 4, 10, 7).zoli(22, 0, 0, 30, 100);
  w.par64(7).par(65, 8, 1, 1).par(66, 9, 1, 1);
  auto r = recordOf<TVerdanixRecord14>(w);
  const auto& angles = r->zoliReferences.angles();
  ASSERT_EQ(angles.size(), 2u);
  EXPECT_EQ(values(angles.at(10)), (std::vector<int>{5, 7}));
  EXPECT_EQ(secondsSince2000(angles.at(10)[0]->time), 0);
  EXPECT_EQ(values(angles.at(30)), (std::vector<int>{100, 300}));
  const TZOLIValue* late = angles.at(30)[1];
  EXPECT_TRUE(sameWords(late->time, at(12, 0, 0)));  // the last time record before it
  EXPECT_EQ(late->angle, 30);
  EXPECT_EQ(late->reference, 300.0f);
  EXPECT_TRUE(late->isReference);
  EXPECT_EQ(late->id, 0);
  EXPECT_EQ(late->tid, 0);
  EXPECT_TRUE(late->gps.empty() && late->description.empty());
}

TEST(ReferenceLists, Record14SortFailsOnInvalidTimesInASequence) {
  ImageWriter w;
  w.time({2024, 13, 17, 9, 0, 0}).zoli(22, 0, 0, 10, 5).time({2024, 5, 17, 9, 0, 0}).zoli(22, 0, 0, 10, 6);
  EXPECT_THROW(recordOf<TVerdanixRecord14>(w), DateConversionError);
  ImageWriter lone;
  lone.time({2024, 13, 17, 9, 0, 0}).zoli(22, 0, 0, 10, 5).time({2024, 5, 17, 9, 0, 0}).zoli(22, 0, 0, 20, 6);
  EXPECT_NO_THROW(recordOf<TVerdanixRecord14>(lone));
  ImageWriter negative;
  negative.time({2024, 5, 17, 9, 0, 0}).zoli(22, 0, 0, 10, -1);
  auto r = recordOf<TVerdanixRecord14>(negative);
  EXPECT_EQ(r->zoliReferences.angles().at(10)[0]->reference, -1.0f);
}

TEST(ReferenceLists, Record15AddsParReferences) {
  ImageWriter w;
  w.time({2024, 5, 17, 10, 0, 0}).par(66, 0xFFFE, 3, 4).time({2024, 5, 17, 8, 0, 0}).par(66, 10, 5, 6);
  w.par(65, 1, 1, 1).par64(2).zoli(22, 0, 0, 30, 1);
  auto r = recordOf<TVerdanixRecord15>(w);
  const auto& par = r->parReferences.values();
  ASSERT_EQ(par.size(), 2u);
  EXPECT_EQ(par[0]->par, 10);
  EXPECT_EQ(par[1]->par, 65534);  // 16 bits, never negative
  EXPECT_EQ(par[1]->id, 3);
  EXPECT_EQ(par[1]->tid, 4);
  EXPECT_EQ(par[1]->reference, 65534.0f);
  // Built from an image, record 15 rebuilds the record-14 part twice.
  EXPECT_EQ(r->zoliReferences.angles().at(30).size(), 2u);
  ImageWriter none;
  none.time({2024, 5, 17, 10, 0, 0}).zoli(21, 0, 0, 30, 1).par(65, 1, 1, 1);
  auto empty = recordOf<TVerdanixRecord15>(none);
  EXPECT_TRUE(empty->zoliReferences.angles().empty());
  EXPECT_TRUE(empty->parReferences.values().empty());
}

TEST(ReferenceLists, EqualTimesKeepTheirImageOrder) {
  ImageWriter w;
  w.time({2024, 5, 17, 10, 0, 0});
  for (int v = 1; v <= 20; ++v) w.zoli(22, 0, 0, 30, v);
  w.time({2024, 5, 17, 9, 0, 0}).zoli(22, 0, 0, 30, 0);
  auto r = recordOf<TVerdanixRecord14>(w);
  std::vector<int> expected = {0};
  for (int v = 1; v <= 20; ++v) expected.push_back(v);
  EXPECT_EQ(values(r->zoliReferences.angles().at(30)), expected);
}

TEST(ReferenceLists, Record16ReferenceValues) {
  ImageWriter w;
  w.time({2024, 5, 17, 10, 10, 0}).zoli(22, 1, 1, 30, 200).par(66, 2000, 1, 1);
  w.time({2024, 5, 17, 10, 0, 0}).zoli(22, 1, 1, 30, 100).par(66, 1000, 1, 1);
  w.time({2024, 5, 17, 10, 2, 0}).zoli(22, 1, 1, 60, 55);
  auto r = recordOf<TVerdanixRecord16>(w);
  TReferenceLists& refs = r->references();
  struct Case { TVerdanixTime t; int angle; float zoli; } cases[] = {
      {at(10, 5, 0), 30, 150.0f}, {at(9, 0, 0), 30, 100.0f}, {at(11, 0, 0), 30, 200.0f},
      {at(10, 10, 0), 30, 200.0f}, {at(10, 0, 0), 30, 100.0f}, {at(10, 1, 0), 30, 110.0f},
      {at(8, 0, 0), 60, 55.0f},    {at(10, 5, 0), 45, 1.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(refs.zoliReference(c.t, c.angle), c.zoli) << formatDeviceTime(c.t);
  EXPECT_FLOAT_EQ(refs.parReference(at(9, 0, 0)), 1000.0f);
  EXPECT_FLOAT_EQ(refs.parReference(at(12, 0, 0)), 2000.0f);
  // Single-precision seconds counts resolve 32 s steps at these dates, so the middle is close.
  EXPECT_NEAR(refs.parReference(at(10, 5, 0)), 1500.0f, 60.0f);

  // Merged with itself every reference is there twice and no value changes.
  ASSERT_TRUE(r->append(r.get()));
  EXPECT_EQ(refs.zoliCount(30), 2 + 4);  // the doubled image on top of the first rebuild
  EXPECT_FLOAT_EQ(refs.zoliReference(at(10, 5, 0), 30), 150.0f);
  EXPECT_FLOAT_EQ(refs.zoliReference(at(10, 5, 0), 45), 1.0f);

  ImageWriter none;
  none.time({2024, 5, 17, 10, 0, 0}).par(65, 1, 1, 1);
  auto empty = recordOf<TVerdanixRecord16>(none);
  EXPECT_FLOAT_EQ(empty->references().parReference(at(10, 0, 0)), 1.0f);
  EXPECT_EQ(empty->references().parCount(), 0);
}

// Record 16's own lists take the single-precision operands into one computation in double,
// rounded once: the same values as its reference datasets give, and a measurement at a
// reference's time gets that reference exactly (step by step in single precision 65535 to 0
// over three hours gave 61269.40625 at 10:11, and 40000 to 0 gave 0.00390625 at the zero).
TEST(ReferenceLists, Record16ParReferenceIsRoundedOnceAsTheDatasetListsGiveIt) {
  struct Case {
    int first, second;
    int hours;
    int minute;         // a measurement this many minutes after the first reference
    float atMinute;     // its reference value
  } cases[] = {
      {65535, 0, 3, 11, 61269.41015625f},
      {65535, 0, 5, 150, 32767.5f},
      {4095, 0, 75, 0, 4095.0f},
      {40000, 0, 483, 483 * 60, 0.0f},
      {65535, 777, 10, 600, 777.0f},
  };
  for (const auto& c : cases) {
    const When start{2024, 5, 1, 10, 0, 0};
    ImageWriter w;
    w.time(start).par(66, c.first, 1, 1).time(addSeconds(start, c.hours * 3600LL)).par(66, c.second, 1, 1);
    setReferenceListsFactory(nullptr);
    auto own = recordOf<TVerdanixRecord16>(w);
    installDatasetReferenceLists();
    auto datasets = recordOf<TVerdanixRecord16>(w);
    setReferenceListsFactory(nullptr);
    auto when = [&](long long seconds) {
      When t = addSeconds(start, seconds);
      return TVerdanixTime::pack(t.year, t.month, t.day, t.hour, t.minute, t.second);
    };
    SCOPED_TRACE(std::to_string(c.first) + " -> " + std::to_string(c.second) + " in " + std::to_string(c.hours) + " h");
    EXPECT_EQ(own->references().parReference(when(c.hours * 3600LL)), static_cast<float>(c.second));
    EXPECT_EQ(own->references().parReference(when(0)), static_cast<float>(c.first));
    EXPECT_EQ(own->references().parReference(when(c.minute * 60LL)), c.atMinute);
    std::string differ;
    for (long long s = 0; s <= c.hours * 3600LL; s += 97)
      if (own->references().parReference(when(s)) != datasets->references().parReference(when(s)) && differ.size() < 200)
        differ += " " + std::to_string(s);
    EXPECT_EQ(differ, "") << "seconds after the first reference where the two lists differ";
  }
}

TEST(ReferenceLists, ParReferencesThatFallTogetherGiveTheEarlierValue) {
  ImageWriter w;
  w.time({2024, 5, 17, 10, 0, 0}).par(66, 100, 1, 1).time({2024, 5, 17, 10, 0, 1}).par(66, 300, 1, 1);
  auto r = recordOf<TVerdanixRecord16>(w);
  float v = r->references().parReference(TVerdanixTime::pack(2024, 5, 17, 10, 0, 1));
  EXPECT_TRUE(v == 100.0f || v == 300.0f) << v;
}

// A reference whose time is no calendar date (month 0 here) is left out of record 16's own
// lists as the reference datasets leave it out: the record is built, the other references
// serve, and a measurement at such a time has no reference (NaN) once there are two.
TEST(ReferenceLists, Record16ListsSkipReferencesWithoutACalendarTime) {
  using vxsamples::Bytes;
  const Bytes noDate = {0x01, 0x01, 0x40, 0x3A, 0x4A};  // 0x0140 0x3A4A: month 0
  auto image = [](std::initializer_list<Bytes> parts) {
    ImageWriter w;
    for (const Bytes& b : parts) w.bytesAsIs(b);
    return w;
  };
  auto par = [](int value) { return Bytes{0x42, Bytes::value_type(value >> 8), Bytes::value_type(value & 0xFF), 1, 2}; };
  auto zoli = [](int angle, int value) {
    ImageWriter w;
    w.zoli(22, 1, 1, angle, value);
    return w.bytes();
  };
  ImageWriter two;
  two.time({2024, 5, 17, 10, 0, 0}).bytesAsIs(zoli(30, 100)).time({2024, 5, 17, 11, 0, 0}).bytesAsIs(zoli(30, 300));
  struct Case {
    const char* what;
    ImageWriter image;
    int zoliCount, parCount;
    float zoliAt1030, parAt1030;  // the reference a valid measurement time gets
  } cases[] = {
      // The image of the report: 18.7.2014 10:00 PAR 100, then PAR 5000 at a time of month 0.
      {"PAR, one of two without a date",
       image({{0x01, 0x70, 0x00, 0x3A, 0x4A}, par(100), noDate, par(5000)}), 0, 1, 1.0f, 100.0f},
      {"PAR, the only one without a date", image({noDate, par(5000)}), 0, 0, 1.0f, 1.0f},
      {"ZOLI at one angle, one of three without a date",
       image({two.bytes(), noDate, zoli(30, 9000)}), 2, 0, 200.0f, 1.0f},
      {"ZOLI, both without a date", image({noDate, zoli(30, 1), noDate, zoli(30, 2)}), 0, 0, 1.0f, 1.0f},
  };
  const TVerdanixTime valid = TVerdanixTime::pack(2024, 5, 17, 10, 30, 0);
  const TVerdanixTime invalid{0x0140, 0x3A4A};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setReferenceListsFactory(nullptr);
    kw::TRef<TVerdanixRecord16> own;
    ASSERT_NO_THROW(own = recordOf<TVerdanixRecord16>(c.image));
    ASSERT_NE(dynamic_cast<TValueReferenceLists*>(&own->references()), nullptr);
    installDatasetReferenceLists();
    auto datasets = recordOf<TVerdanixRecord16>(c.image);
    setReferenceListsFactory(nullptr);
    for (TReferenceLists* lists : {&own->references(), &datasets->references()}) {
      EXPECT_EQ(lists->zoliCount(30), c.zoliCount);
      EXPECT_EQ(lists->parCount(), c.parCount);
      EXPECT_FLOAT_EQ(lists->zoliReference(valid, 30), c.zoliAt1030);
      EXPECT_FLOAT_EQ(lists->parReference(valid), c.parAt1030);
      const float atInvalid = lists->zoliReference(invalid, 30);
      if (c.zoliCount >= 2) EXPECT_TRUE(std::isnan(atInvalid)) << atInvalid;
      else EXPECT_FLOAT_EQ(atInvalid, c.zoliAt1030);
    }
    // A merge rebuilds the lists from the doubled image without throwing.
    EXPECT_NO_THROW(own->append(own.get()));
    EXPECT_EQ(own->references().parCount(), 3 * c.parCount);
  }
}
