/*
 * Turns a record parse into text for comparison. traceAll fills every closure of a TVxDataEvent
 * with a lambda that formats its arguments through vxsamples::fmt and hex and appends the line to
 * a ParseTrace, while the begin and end calls only bump counters. parseTrace runs one record's
 * parseData against such an event and returns the collected lines.
 */
#include "ParseTrace.h"

#include <cstdarg>
#include <cstdio>

#include "vxSamples.h"

namespace vxtest {

namespace {
using vxsamples::fmt;
using vxsamples::hex;
}  // namespace

void traceAll(verdanix::TVxDataEvent& e, ParseTrace& t) {
  // Every formatting closure copies this lambda, which holds `t` by reference, so the trace must
  // outlive any parse that uses the event.
  auto add = [&t](std::string s) { t.lines.push_back(std::move(s)); };
  e.onBegin = [&t] { ++t.begins; };
  e.onEnd = [&t] { ++t.ends; };
  e.onTime = [add](const TVerdanixTime* time) { add(fmt("time %04x %04x", time->word0, time->word1)); };
  e.onFo = [add](int a, int b) { add(fmt("fo %d %d", a, b)); };
  e.onFt = [add](int a, int b) { add(fmt("ft %d %d", a, b)); };
  e.onQY = [add](int a, int b, int c, int d) { add(fmt("qy %d %d %d %d", a, b, c, d)); };
  e.onMeasure = [add](verdanix::TProtocol* p) {
    // The name goes out as hex bytes rather than as text, and the program dump covers exactly
    // p->size bytes of p->program.
    add(fmt("measure %s %d %s", hex(reinterpret_cast<const unsigned char*>(p->name.data()), p->name.size()).c_str(),
            p->size, hex(p->program, static_cast<size_t>(p->size)).c_str()));
  };
  e.onData = [add](int id, const unsigned char* b, int n) {
    add(fmt("data %d %d %s", id, n, hex(b, static_cast<size_t>(n)).c_str()));
  };
  e.onPRI = [add](int a, int b) { add(fmt("pri %d %d", a, b)); };
  e.onNDVI = [add](int a, int b) { add(fmt("ndvi %d %d", a, b)); };
  e.on4LED = [add](int a, int b, int c, int d) { add(fmt("4led %d %d %d %d", a, b, c, d)); };
  e.onOD = [add](int id, int a, int b, int c) { add(fmt("od %d %d %d %d", id, a, b, c)); };
  // %.9g gives nine significant digits, enough to tell any two floats apart, so a changed reading
  // shows as a changed line.
  e.onN = [add](int key, float v) { add(fmt("n %d %.9g", key, static_cast<double>(v))); };
  e.onFloat = [add](int id, float v) { add(fmt("float %d %.9g", id, static_cast<double>(v))); };
  e.onPAR = [add](int id, int b1, int b2, int v) { add(fmt("par %d %d %d %d", id, b1, b2, v)); };
  e.onZOLI = [add](int id, int b1, int b2, int b3, int v) { add(fmt("zoli %d %d %d %d %d", id, b1, b2, b3, v)); };
  e.onRZI = [add](int r, int a, int b, int c) { add(fmt("rzi %d %d %d %d", r, a, b, c)); };
  e.onGPS = [add](const verdanix::TGPSCoordinate* lon, const verdanix::TGPSCoordinate* lat) {
    add(fmt("gps %d %.4f %c %d %.4f %c", lon->degrees, lon->minutes, lon->hemisphere, lat->degrees,
            lat->minutes, lat->hemisphere));
  };
  e.onLight = [add](unsigned char kind, unsigned short wave, unsigned char pct, float v) {
    add(fmt("light %d %d %d %.9g", kind, wave, pct, static_cast<double>(v)));
  };
}

ParseTrace parseTrace(verdanix::TVxData& data) {
  ParseTrace t;
  verdanix::TVxDataEvent e;
  traceAll(e, t);
  // The event and its closures touch the local trace only during this call; the finished trace is
  // then returned by value.
  data.parseData(e);
  return t;
}

}  // namespace vxtest
