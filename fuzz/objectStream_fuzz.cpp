// Reads arbitrary bytes as a data file: class name, then the body of whichever stored class
// it names. Any input must end in an object or a kw::Exception, never a crash, a hang or an
// allocation the input cannot back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "records/kwNTable.h"
#include "core/kwStream.h"
#include "records/kwVxData.h"

namespace {

// A stored form with a counted list of texts and a counted block, as the records use.
class TFuzzProbe : public kw::TStorable {
public:
  void save(kw::TStream* s) override {}
  void load(kw::TStream* s) override {
    int n = s->readCount(1);
    for (int i = 0; i < n; ++i) {
      std::string t;
      *s >> t;
      texts += t.size();
    }
    std::vector<unsigned char> block = s->readBytes(s->readCount(1));
    double d;
    float f;
    char c;
    std::uint16_t w;
    *s >> d >> f >> c;
    s->readWord(w);
  }
  size_t texts = 0;
};

class TNotStored : public kw::TBase {};

bool setUp() {
  kw::initFactory();
  kw::registerObject("TFuzzProbe", [] { return static_cast<kw::TBase*>(new TFuzzProbe); });
  kw::registerObject("TNotStored", [] { return static_cast<kw::TBase*>(new TNotStored); });
  kw::registerObject("TVxData", [] { return static_cast<kw::TBase*>(new verdanix::TVxData); });
  kw::registerObject("TNTable", [] { return static_cast<kw::TBase*>(new verdanix::TNTable); });
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = setUp();
  (void)ready;
  if (size > (1u << 20)) return 0;
  kw::TMStream stream(static_cast<int>(size));
  if (size) std::memcpy(stream.buffer(), data, size);
  try {
    kw::TRef<kw::TBase> object(kw::TStream::loadObject(&stream));
    // What loaded must write itself again.
    if (kw::isStorable(object.get())) {
      kw::TMStream out(0);
      kw::writeClassName(&out, object.get());
      kw::asStorable(object.get())->save(&out);
    }
  } catch (const kw::Exception&) {
  }
  return 0;
}
