// Built-in content of the simulated instrument (memory image, calibration table, device
// description, protocol list), version profiles and the fault option parser.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "vxsim.h"

namespace vxsim {

namespace {

// Appends the text followed by a zero byte, so an empty text still takes one byte.
void putText(Bytes& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// Writes the high byte first and keeps only the low 16 bits; for example, 3000 becomes 0x0B 0xB8.
void putBE16(Bytes& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void putFloatLE(Bytes& out, float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((bits >> (8 * i)) & 0xFF));
}

// Only the six date and time fields are set; the rest stay zero, and nothing normalises an
// out-of-range field.
std::tm civil(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Accepts the value only if std::stoi consumed the whole string. Empty text, trailing characters
// and out-of-range numbers all end with used at 0 or short of the size and throw. A negative
// number passes here and is judged later by parseFault.
int toInt(const std::string& key, const std::string& value) {
  std::size_t used = 0;
  int v = 0;
  try {
    v = std::stoi(value, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != value.size())
    throw std::invalid_argument("fault option " + key + ": not a number: '" + value + "'");
  return v;
}

}  // namespace

// Builds a 15-byte record: tag 1 with two time words, tag 3 with `fo` and 100, and tag 4 with `ft`
// and 200. For 2024-05-17 14:30:00, word0 is 0 | 30<<6 | 5<<12 = 0x5780 and word1 is 14 | 17<<5 |
// 24<<10 = 0x622E. The year keeps 6 bits, and `fo` and `ft` keep 16 bits each.
Bytes measurementRecord(const std::tm& when, int fo, int ft) {
  // Packed time: word0 = s | m << 6 | M << 12, word1 = h | d << 5 | (y - 2000) << 10.
  const unsigned year = static_cast<unsigned>(when.tm_year + 1900 - 2000) & 0x3F;
  const unsigned word0 = (static_cast<unsigned>(when.tm_sec) & 0x3F) |
                         (static_cast<unsigned>(when.tm_min) & 0x3F) << 6 |
                         (static_cast<unsigned>(when.tm_mon + 1) & 0x0F) << 12;
  const unsigned word1 = (static_cast<unsigned>(when.tm_hour) & 0x1F) |
                         (static_cast<unsigned>(when.tm_mday) & 0x1F) << 5 | year << 10;
  Bytes out;
  out.push_back(1);
  putBE16(out, word0);
  putBE16(out, word1);
  out.push_back(3);
  putBE16(out, static_cast<unsigned>(fo));
  putBE16(out, 100);
  out.push_back(4);
  putBE16(out, static_cast<unsigned>(ft));
  putBE16(out, 200);
  return out;
}

// Record i is i minutes after 14:30, with whole hours carried out of the minutes. For example, i =
// 45 gives minute 75, which becomes 15:15, with fo 3450 and ft 4125. A count of zero or less
// yields an empty image.
Bytes demoImage(int measurements) {
  Bytes out;
  for (int i = 0; i < measurements; ++i) {
    std::tm t = civil(2024, 5, 17, 14, 30, 0);
    t.tm_min += i;
    t.tm_hour += t.tm_min / 60;
    t.tm_min %= 60;
    const Bytes m = measurementRecord(t, 3000 + 10 * i, 3000 + 25 * i);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// Each entry is written as an id byte, five zero-terminated texts, a data type byte and four
// little-endian floats. A final zero byte ends the list where the next id would stand.
Bytes builtinCalibrationTable() {
  struct Entry {
    int id;
    const char* texts[5];
    int dataType;
    float koef[4];
  };
  static const Entry entries[] = {
      {1, {"Wheat", "Leaf", "N", "Verdanix", "1.0"}, 1, {1.0f, 0.5f, 0.25f, 0.0f}},
      {2, {"Barley", "Leaf", "N", "Verdanix", "1.1"}, 2, {-2.5f, 12.0f, 0.0f, 1.0f}},
  };
  Bytes out;
  for (const auto& e : entries) {
    out.push_back(static_cast<std::uint8_t>(e.id));
    for (const char* t : e.texts) putText(out, t);
    out.push_back(static_cast<std::uint8_t>(e.dataType));
    for (float k : e.koef) putFloatLE(out, k);
  }
  out.push_back(0);
  return out;
}

// Each protocol is a letter followed by its zero-terminated name; a zero byte ends the list.
Bytes builtinProtocols() {
  Bytes out;
  out.push_back('A');
  putText(out, "OJIP");
  out.push_back('B');
  putText(out, "NDVI");
  out.push_back(0);
  return out;
}

// The description is a sequence of records, each opened by a type byte and a zero byte: 1 switch,
// 2 value, 3 clock, 4 choice and 7 unknown. A final zero byte ends the sequence. The lambda below
// accepts a stored setting only if it has 1 to 9 decimal digits, so std::stoul cannot overflow.
// Anything else falls back to the built-in value.
Bytes builtinDescription(const std::string& variant, const std::tm& clock,
                         const std::map<std::string, std::string>& settings) {
  // a stored setting replaces the built-in state or value; the instrument keeps 16 bits
  auto setting = [&](const char* code, unsigned fallback) {
    const auto it = settings.find(code);
    if (it == settings.end() || it->second.empty() || it->second.size() > 9) return fallback;
    for (char c : it->second)
      if (c < '0' || c > '9') return fallback;
    // Masks to 16 bits; for example, "70000" gives 4464. For the switch and the choice, the later
    // uint8_t cast keeps only 8 bits, so "300" gives 44.
    return static_cast<unsigned>(std::stoul(it->second)) & 0xFFFF;
  };
  // Checks the variant before any byte is built, so an unknown name yields no output.
  if (!variant.empty() && variant != "bad-month" && variant != "feb30" && variant != "bad-state" &&
      variant != "no-items")
    throw std::invalid_argument("unknown description variant '" + variant + "'");
  Bytes out;
  // switch: items [Off, On], On selected
  out.insert(out.end(), {1, 0, static_cast<std::uint8_t>(variant == "bad-state" ? 2 : setting("LD", 1)),
                         'L', 'D'});
  // After the code come the switch's name and then its item texts, in the order written here.
  putText(out, "Display");
  putText(out, "On");
  putText(out, "Off");
  // value 12 in 0..20: an up-down
  out.insert(out.end(), {2, 0});
  putBE16(out, setting("BR", 12));
  out.insert(out.end(), {'B', 'R'});
  putText(out, "Brightness");
  putText(out, "%");
  putBE16(out, 0);
  putBE16(out, 20);
  // value 5 in 0..21: a track bar
  out.insert(out.end(), {2, 0});
  putBE16(out, setting("GN", 5));
  out.insert(out.end(), {'G', 'N'});
  putText(out, "Gain");
  // An empty unit is written as a lone zero byte.
  putText(out, "");
  putBE16(out, 0);
  putBE16(out, 21);
  // clock
  std::tm t = clock;
  if (variant == "bad-month") t.tm_mon = 12;  // month 13
  if (variant == "feb30") {
    t.tm_mon = 1;
    t.tm_mday = 30;
  }
  // The clock record is three zero bytes followed by one byte each for years since 2000 (mod 256),
  // the 1-based month, day, hour, minute and second.
  out.insert(out.end(), {3, 0, 0, 0, static_cast<std::uint8_t>((t.tm_year + 1900 - 2000) & 0xFF),
                         static_cast<std::uint8_t>(t.tm_mon + 1), static_cast<std::uint8_t>(t.tm_mday),
                         static_cast<std::uint8_t>(t.tm_hour), static_cast<std::uint8_t>(t.tm_min),
                         static_cast<std::uint8_t>(t.tm_sec)});
  // choice: C selected
  const bool noItems = variant == "no-items";
  // The default state 2 picks the third of the items A, B and C. The state 3 of "bad-state" lies
  // past all of them.
  out.insert(out.end(), {4, 0, static_cast<std::uint8_t>(variant == "bad-state" ? 3 : setting("MO", 2)),
                         'M', 'O'});
  putText(out, "Mode");
  // The item count comes before the item texts; "no-items" writes a count of 0 and no texts.
  out.push_back(noItems ? 0 : 3);
  if (!noItems)
    for (const char* item : {"A", "B", "C"}) putText(out, item);
  // a record type the program does not know: two bytes only
  out.insert(out.end(), {7, 0});
  out.push_back(0);
  return out;
}

std::string versionForProfile(const std::string& profile) {
  if (profile == "g11") return "1.1.1.0";
  if (profile == "g12") return "1.2.1.5";
  if (profile == "g13") return "1.3.1.6";
  if (profile == "unsupported") return "1.2.1.7";
  throw std::invalid_argument("unknown version profile '" + profile +
                              "' (g11, g12, g13, unsupported)");
}

std::string versionForRecordFormat(int format) {
  // The range check keeps the format to exactly two digits, so the split below always yields one
  // digit each.
  if (format < 10 || format > 19)
    throw std::invalid_argument("record format out of 10..19: " + std::to_string(format));
  return "1.3." + std::to_string(format / 10) + "." + std::to_string(format % 10);
}

Fault parseFault(const std::string& text) {
  // Kind names are matched exactly and are case-sensitive.
  static const std::pair<const char*, Fault::Kind> kinds[] = {
      {"silence", Fault::Kind::Silence}, {"reply", Fault::Kind::Reply},
      {"checksum", Fault::Kind::Checksum}, {"cut", Fault::Kind::Cut},
      {"gap", Fault::Kind::Gap},         {"late", Fault::Kind::Late},
      {"extra", Fault::Kind::Extra},     {"nosum", Fault::Kind::NoSum},
      {"ct-cut", Fault::Kind::CtCut},    {"busy", Fault::Kind::Busy},
      {"endless", Fault::Kind::Endless}, {"hangup", Fault::Kind::HangUp},
      {"copy", Fault::Kind::Copy},       {"stray", Fault::Kind::Stray},
      {"sumpause", Fault::Kind::SumPause}, {"trickle", Fault::Kind::Trickle},
      {"swap", Fault::Kind::Swap},       {"keepsum", Fault::Kind::KeepSum},
  };
  Fault f;
  // The command is everything before the first colon and must be "*" or exactly two characters of
  // any kind.
  const auto c1 = text.find(':');
  if (c1 == std::string::npos) throw std::invalid_argument("fault '" + text + "': want CMD:KIND[:options]");
  f.command = text.substr(0, c1);
  if (f.command != "*" && f.command.size() != 2)
    throw std::invalid_argument("fault '" + text + "': command must be two letters or *");
  const auto c2 = text.find(':', c1 + 1);
  // The kind runs from the first colon to the second, or to the end if there is no second colon.
  const std::string kind = text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  bool known = false;
  for (const auto& [name, k] : kinds)
    if (kind == name) {
      f.kind = k;
      known = true;
    }
  if (!known) throw std::invalid_argument("fault '" + text + "': unknown kind '" + kind + "'");
  if (f.kind == Fault::Kind::Reply) f.text.clear();
  // With no options part, every field keeps the default of a Fault.
  if (c2 == std::string::npos) return f;
  std::string rest = text.substr(c2 + 1);
  // text= takes the rest of the text, so a reply text may hold commas
  std::size_t pos = 0;
  // Reads comma-separated key=value pairs, and a later duplicate overrides an earlier one. A
  // trailing comma ends the loop cleanly. "text=" takes everything after it, so in
  // "WH:reply:text=A,B" the text is "A,B", and any option placed after text= becomes part of the
  // text.
  while (pos < rest.size()) {
    const auto eq = rest.find('=', pos);
    if (eq == std::string::npos) throw std::invalid_argument("fault '" + text + "': option without '='");
    const std::string key = rest.substr(pos, eq - pos);
    if (key == "text") {
      f.text = rest.substr(eq + 1);
      break;
    }
    auto comma = rest.find(',', eq + 1);
    if (comma == std::string::npos) comma = rest.size();
    const std::string value = rest.substr(eq + 1, comma - eq - 1);
    if (key == "skip") f.skip = toInt(key, value);
    else if (key == "count") f.count = toInt(key, value);
    else if (key == "address") f.address = toInt(key, value);
    else if (key == "after") f.after = toInt(key, value);
    else if (key == "ms") f.ms = toInt(key, value);
    else if (key == "value") f.value = toInt(key, value);
    else if (key == "at") {
      if (value != "reply" && value != "next") throw std::invalid_argument("fault option at: reply or next");
      f.atNext = value == "next";
    }
    else if (key == "p") {
      try {
        f.probability = std::stod(value);
      } catch (const std::exception&) {
        throw std::invalid_argument("fault option p: not a number: '" + value + "'");
      }
    } else
      throw std::invalid_argument("fault '" + text + "': unknown option '" + key + "'");
    pos = comma + 1;
  }
  // Checked only after every option is read. A count of -1 passes as "for ever", and `address` and
  // `value` are not range-checked here.
  if (f.skip < 0 || f.after < 0 || f.ms < 0 || f.count < -1)
    throw std::invalid_argument("fault '" + text + "': negative option");
  // C++ `%` keeps the sign, so -256 is refused as well, while -1 is allowed.
  if (f.kind == Fault::Kind::KeepSum && f.value % 256 == 0)
    throw std::invalid_argument("fault '" + text + "': keepsum changes nothing with a value of 0 mod 256");
  return f;
}

namespace {
// Rejects a sign, trailing characters, empty text and values over 1000000000, so the cast to int
// cannot overflow. Zero passes here, and the callers refuse it where it makes no sense.
int noiseMs(const std::string& what, const std::string& text) {
  std::size_t used = 0;
  long v = -1;
  try {
    v = std::stol(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || text[0] == '-' || text[0] == '+' || v > 1000000000L)
    throw std::invalid_argument("--noise: " + what + " is no number of ms: '" + text + "'");
  return static_cast<int>(v);
}
}  // namespace

void parseNoise(const std::string& text, Options& options) {
  const auto c1 = text.find(':');
  if (c1 == std::string::npos) throw std::invalid_argument("--noise: PERIOD:BURST[:MODEL] in ms");
  const auto c2 = text.find(':', c1 + 1);
  // A period of 0 needs no check of its own: any burst passing the next test would have to be at
  // least 1 and no longer than 0, which cannot hold.
  const int period = noiseMs("the period", text.substr(0, c1));
  const int burst = noiseMs("the burst", text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1));
  if (burst == 0 || burst > period)
    throw std::invalid_argument("--noise: the burst must be longer than 0 and no longer than the period");
  NoiseModel model = NoiseModel::Every;
  // Without the "spot" model, the existing spot length is kept unchanged.
  int spotMs = options.noiseSpotMs;
  if (c2 != std::string::npos) {
    const std::string m = text.substr(c2 + 1);
    if (m == "every") model = NoiseModel::Every;
    else if (m == "random") model = NoiseModel::Random;
    else if (m == "keepsum") model = NoiseModel::KeepSum;
    else if (m == "spot") {
      model = NoiseModel::Spot;
      spotMs = 3;
    } else if (m.rfind("spot=", 0) == 0) {
      model = NoiseModel::Spot;
      spotMs = noiseMs("spot", m.substr(5));
      if (spotMs == 0) throw std::invalid_argument("--noise: spot must be at least 1 ms");
    } else
      throw std::invalid_argument("--noise: unknown model '" + m + "' (every, spot=MS, random, keepsum)");
  }
  // `options` is written only after every part has parsed, so a throw leaves it untouched.
  options.noisePeriodMs = period;
  options.noiseBurstMs = burst;
  options.noiseModel = model;
  options.noiseSpotMs = spotMs;
}

}  // namespace vxsim
