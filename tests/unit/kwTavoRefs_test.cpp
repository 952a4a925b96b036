#include "items/kwTavoRefs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "CapturedLog.h"
#include "items/kwZoliData.h"
#include "vxSamples.h"

using namespace verdanix;

namespace {

TVerdanixTime at(int h, int m, int s, int day = 17) { return TVerdanixTime::pack(2024, 5, day, h, m, s); }

TTavoDataset* zoliRef(const TVerdanixTime& t, int angle, int value) {
  auto* d = new TTavoDataset(&t, nullptr);
  d->add(new TZOLIData(1, 2, angle, value));
  return d;
}

TTavoDataset* parRef(const TVerdanixTime& t, int value) {
  auto* d = new TTavoDataset(&t, nullptr);
  d->add(new TPAR2Data(1, 2, value));
  return d;
}

}  // namespace

TEST(ReferenceLists, InterpolatedInTimeBetweenTheReferencesAround) {
  TZOLIref zoli;
  TPAR2ref par;
  // added out of order: sort puts them in time order
  zoli.add(zoliRef(at(10, 10, 0), 30, 200));
  zoli.add(zoliRef(at(10, 0, 0), 30, 100));
  par.add(parRef(at(10, 10, 0), 200));
  par.add(parRef(at(10, 0, 0), 100));
  zoli.sort();
  par.sort();
  const struct {
    TVerdanixTime when;
    float zoli, par;
  } cases[] = {
      {at(10, 5, 0), 150.0f, 150.0f},
      {at(9, 0, 0), 100.0f, 100.0f},   // before the first
      {at(11, 0, 0), 200.0f, 200.0f},  // after the last
      {at(10, 10, 0), 200.0f, 200.0f}, // at the second
      {at(10, 0, 0), 100.0f, 100.0f},  // at the first
      // one second after the first: ZOLI counts exact seconds; PAR counts in single precision,
      // in steps of 64 s at these dates, where 10:00:00, 10:00:01 and 10:10:00 become counts
      // 0, 64 and 640 s after the first step
      {at(10, 0, 1), 100.0f + 100.0f / 600.0f, 110.0f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(zoli.reference(c.when, 30), c.zoli) << formatDeviceTime(c.when);
    EXPECT_FLOAT_EQ(par.reference(c.when), c.par) << formatDeviceTime(c.when);
  }
}

TEST(ReferenceLists, WithoutReferencesOneAndAnAngleOnlyItsOwn) {
  TZOLIref zoli;
  TPAR2ref par;
  EXPECT_EQ(zoli.reference(at(10, 0, 0), 30), 1.0f);
  EXPECT_EQ(par.reference(at(10, 0, 0)), 1.0f);
  zoli.add(zoliRef(at(10, 0, 0), 30, 777));
  par.add(parRef(at(10, 0, 0), 555));
  // a single reference holds long before and after it
  EXPECT_EQ(zoli.reference(at(1, 0, 0, 1), 30), 777.0f);
  EXPECT_EQ(zoli.reference(at(23, 0, 0, 28), 30), 777.0f);
  EXPECT_EQ(par.reference(at(1, 0, 0, 1)), 555.0f);
  // a reference at 30 degrees is not one at 45
  EXPECT_EQ(zoli.reference(at(10, 0, 0), 45), 1.0f);
}

TEST(ReferenceLists, ParReferencesOnOneFloatSecondGiveTheEarlierValue) {
  TPAR2ref par;
  // 10:00:10 and 10:00:20 fall on one single-precision seconds count
  TVerdanixTime a = at(10, 0, 10), b = at(10, 0, 20), q = at(10, 0, 15);
  ASSERT_EQ(static_cast<float>(secondsSince2000(a)), static_cast<float>(secondsSince2000(b)));
  par.add(parRef(b, 900));
  par.add(parRef(a, 300));
  par.sort();
  EXPECT_EQ(par.reference(q), 300.0f);
}

TEST(ReferenceLists, AParMeasurementAtAReferencesTimeGetsThatReferenceExactly) {
  // Hours apart and large readings: taken step by step in single precision, the product of
  // the value and the time span is rounded and the quotient misses the later value by an ulp.
  const struct {
    int first, second;
    int hours;
  } cases[] = {{65535, 0, 5}, {4095, 0, 75}, {40000, 0, 483}, {65535, 777, 10}};
  for (const auto& c : cases) {
    TPAR2ref par;
    TVerdanixTime start = at(10, 0, 0, 1);
    TVerdanixTime later = TVerdanixTime::pack(2024, 5, 1 + (10 + c.hours) / 24, (10 + c.hours) % 24, 0, 0);
    par.add(parRef(start, c.first));
    par.add(parRef(later, c.second));
    par.sort();
    float reference = par.reference(later);
    EXPECT_EQ(reference, static_cast<float>(c.second)) << c.first << " -> " << c.second << " in " << c.hours << " h";
    // A zero reference has no ratio: the measurement shows no number rather than a huge one.
    TPAR2Data measured(0, 0, 1, reference);
    measured.evaluate(nullptr);
    TMapValues cells;
    measured.fillValues(cells);
    if (c.second == 0) {
      EXPECT_EQ(cells.find("Transmitance")->format(), "NAN") << c.first;
    }
  }
}

TEST(ReferenceLists, ReferencesWithoutCalendarTimeAreLeftOut) {
  vxtest::CapturedLog log;
  TZOLIref zoli;
  TPAR2ref par;
  TVerdanixTime bad = TVerdanixTime::pack(2024, 13, 40, 25, 61, 61);
  zoli.add(zoliRef(bad, 30, 5));
  par.add(parRef(bad, 5));
  zoli.add(zoliRef(at(10, 0, 0), 30, 100));
  zoli.sort();
  par.sort();
  EXPECT_EQ(zoli.reference(at(10, 0, 0), 30), 100.0f);
  EXPECT_EQ(par.reference(at(10, 0, 0)), 1.0f);
  EXPECT_NE(log.text().find("left out"), std::string::npos);

  // a measurement at such a time has no reference between two references, and no error
  zoli.add(zoliRef(at(11, 0, 0), 30, 200));
  par.add(parRef(at(10, 0, 0), 5));
  par.add(parRef(at(11, 0, 0), 6));
  zoli.sort();
  par.sort();
  EXPECT_TRUE(std::isnan(zoli.reference(bad, 30)));
  EXPECT_TRUE(std::isnan(par.reference(bad)));
  EXPECT_NE(log.text().find("has no reference"), std::string::npos);
  TZOLIData measured(0, 0, 30, 100, zoli.reference(bad, 30));
  measured.evaluate(nullptr);
  EXPECT_TRUE(std::isnan(measured.zoli));
}

TEST(ReferenceLists, ReferenceDatasetsHaveNoDescription) {
  TTavoDataset* d = zoliRef(at(10, 0, 0), 30, 100);
  TZOLIref zoli;
  zoli.add(d);
  EXPECT_EQ(d->getDescription(), "");
  EXPECT_EQ(d->getName(), "ZOLI - ref");
  TMapValues cells;
  d->fillValues(cells);
  EXPECT_EQ(cells.find("description")->format(), "");
  JSON json;
  nlohmann::json parsed = nlohmann::json::parse(d->toJson(json));
  EXPECT_EQ(parsed["description"], "");
  EXPECT_EQ(parsed["type"], "ZOLI-ref");
}

namespace {

// ZOLI references at 30 and 60 degrees, 10 minutes apart, and PAR references around them.
vxsamples::Bytes referenceImage() {
  vxsamples::ImageWriter w;
  vxsamples::When t{2024, 5, 17, 10, 0, 0};
  w.time(t).zoli(22, 1, 1, 30, 1000).zoli(22, 1, 2, 60, 3000).par(66, 400, 1, 1);
  w.time(vxsamples::addSeconds(t, 300)).zoli(21, 2, 1, 30, 500).par(65, 100, 1, 2);
  w.time(vxsamples::addSeconds(t, 600)).zoli(22, 1, 1, 30, 2000).par(66, 800, 1, 1);
  return w.bytes();
}

}  // namespace

TEST(ReferenceLists, RecordSixteenKeepsItsReferencesAsDatasets) {
  installDatasetReferenceLists();
  vxsamples::Bytes image = referenceImage();
  kw::TRef<TVerdanixRecord16> record(new TVerdanixRecord16(
      TVxData::copyImage(image.data(), static_cast<int>(image.size())), static_cast<int>(image.size()), nullptr));
  auto* lists = dynamic_cast<TDatasetReferenceLists*>(&record->references());
  ASSERT_NE(lists, nullptr);
  EXPECT_EQ(lists->zoliCount(30), 2);
  EXPECT_EQ(lists->zoliCount(60), 1);
  EXPECT_EQ(lists->parCount(), 2);
  TVerdanixTime middle = at(10, 5, 0);
  EXPECT_FLOAT_EQ(record->references().zoliReference(middle, 30), 1500.0f);
  EXPECT_FLOAT_EQ(record->references().zoliReference(middle, 60), 3000.0f);
  EXPECT_FLOAT_EQ(record->references().zoliReference(middle, 45), 1.0f);
  EXPECT_FLOAT_EQ(record->references().parReference(middle), 600.0f);
  // the reference datasets carry their time record's time
  EXPECT_EQ(formatDeviceTime(lists->zoli.lists[30][1]->time), formatDeviceTime(at(10, 10, 0)));

  // merged with another record every reference is there twice, the values stay
  kw::TRef<TVerdanixRecord16> other(new TVerdanixRecord16(
      TVxData::copyImage(image.data(), static_cast<int>(image.size())), static_cast<int>(image.size()), nullptr));
  ASSERT_TRUE(record->append(other.get()));
  EXPECT_EQ(lists->zoliCount(30), 6);  // the rebuild adds the references of the whole image again
  EXPECT_FLOAT_EQ(record->references().zoliReference(middle, 30), 1500.0f);
  EXPECT_FLOAT_EQ(record->references().parReference(middle), 600.0f);
  setReferenceListsFactory(nullptr);
}
