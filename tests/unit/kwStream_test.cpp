/*
 * Exercises the kw stream classes through their public calls. It checks the byte forms that typed
 * writes produce, round trips through file and memory streams, and that the end of a stream is
 * reached without consuming bytes. File streams opened with "w" leave the target untouched until
 * close: a dropped stream still puts a complete file in place, while an exception or discard keeps
 * the old file and leaves no temporary behind. Writes through links reach the file the links name.
 * The object tests register two probe classes in the factory and show how loadObject reads a class
 * name, then the body, and releases the object when either step fails.
 */
#include <gtest/gtest.h>

#include "CapturedLog.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/kwStream.h"

namespace probe {
// A storable object with a number and a text; optionally fails half way through save or load.
class TProbeRecord : public kw::TStorable {
public:
  int number = 0;
  std::string text;
  // Static so a test can make the next instance created by the factory fail. FactoryScope resets
  // both flags so no later test inherits them.
  static inline bool failSave = false;
  static inline bool failLoad = false;
  // Counts live instances, so a test can compare it before and after a load and see that an object
  // created by a failed load was released.
  static inline int alive = 0;
  TProbeRecord() { ++alive; }
  ~TProbeRecord() override { --alive; }
  // The number goes out before the possible throw, so a failing save leaves a half-written stream
  // behind. FailedSaveKeepsTheOldDataFile relies on this to show that such a stream never replaces
  // the target.
  void save(kw::TStream* s) override {
    *s << number;
    if (failSave) kw::throwError("TProbeRecord::save -> failed");
    *s << text;
  }
  void load(kw::TStream* s) override {
    *s >> number;
    if (failLoad) kw::throwError("TProbeRecord::load -> failed");
    *s >> text;
  }
};
// Derives only from TBase. Its registered name lets NamesThatDoNotLoad show that loadObject
// returns it without reading a body (position 13, just past the name).
class TNotStorable : public kw::TBase {};
}  // namespace probe

namespace {

using Bytes = std::vector<unsigned char>;

// Copies only up to size(), not capacity(), so spare room in the buffer never takes part in a
// comparison.
Bytes bytesOf(kw::TMStream& m) { return Bytes(m.buffer(), m.buffer() + m.size()); }

using vxtest::readFile;
using vxtest::writeFile;

class StreamFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp rewrites the template in place, so the string's own buffer is passed and the result
    // is then copied into dir.
    std::string tmplText = vxtest::tempPattern("kwStream");
    char* tmpl = tmplText.data();
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // The path is wrapped in single quotes so the shell sees it as one argument.
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string file(const char* name) const { return dir + "/" + name; }
  // Entries come in readdir order, which is unspecified. Callers either compare against a single
  // name or sort the list first.
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }
  std::string dir;
};

// Brackets one test's use of the factory: it starts the factory, registers both probe classes by
// name, and shuts the factory down at scope exit.
struct FactoryScope {
  FactoryScope() {
    kw::initFactory();
    kw::registerObject("TProbeRecord", [] { return static_cast<kw::TBase*>(new probe::TProbeRecord); });
    kw::registerObject("TNotStorable", [] { return static_cast<kw::TBase*>(new probe::TNotStorable); });
  }
  ~FactoryScope() {
    kw::doneFactory();
    // the registry keeps its entries while it lives; a fresh one starts empty
    probe::TProbeRecord::failSave = probe::TProbeRecord::failLoad = false;
  }
};

// ------------------------------------------------------------------ stored forms

struct FormCase {
  // Labels the failure message, since a table case has no line of its own.
  const char* what;
  std::function<void(kw::TStream&)> write;
  Bytes expected;
};

// Worked cases: -2 is two's complement stored low byte first (FE FF FF FF). Double 1.0 is
// 0x3FF0000000000000, so 0xF0 0x3F come last. "chained" is 'x' as one byte, 2 as four bytes, and
// "" as a lone zero. printf writes no terminating zero.
TEST(TStream, TypedWritesGiveLittleEndianBytesAndZeroTerminatedTexts) {
  const FormCase cases[] = {
      {"int 1", [](kw::TStream& s) { s << 1; }, {0x01, 0x00, 0x00, 0x00}},
      {"int -2", [](kw::TStream& s) { s << -2; }, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"double 1.0", [](kw::TStream& s) { s << 1.0; }, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"float 1.0", [](kw::TStream& s) { s << 1.0f; }, {0x00, 0x00, 0x80, 0x3F}},
      {"char", [](kw::TStream& s) { s << 'A'; }, {0x41}},
      {"unsigned char", [](kw::TStream& s) { s << static_cast<unsigned char>(0xB0); }, {0xB0}},
      {"word", [](kw::TStream& s) { s.writeWord(0x1234); }, {0x34, 0x12}},
      {"empty text", [](kw::TStream& s) { s << std::string(); }, {0x00}},
      {"text", [](kw::TStream& s) { s << std::string("ab"); }, {0x61, 0x62, 0x00}},
      {"literal", [](kw::TStream& s) { s << "ab"; }, {0x61, 0x62, 0x00}},
      {"printf", [](kw::TStream& s) { s.printf("%d\t%s\n", 5, "ab"); }, {0x35, 0x09, 0x61, 0x62, 0x0A}},
      {"chained", [](kw::TStream& s) { s << 'x' << 2 << ""; }, {0x78, 0x02, 0, 0, 0, 0x00}},
  };
  for (const auto& c : cases) {
    kw::TMStream m(0);
    c.write(m);
    EXPECT_EQ(bytesOf(m), c.expected) << c.what;
  }
}

// 5000 letters plus the two brackets gives 5002 bytes, with no terminator added.
TEST(TStream, PrintfHasNoLengthLimit) {
  kw::TMStream m(0);
  std::string longText(5000, 'z');
  m.printf("<%s>", longText.c_str());
  EXPECT_EQ(m.size(), 5002);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.buffer()), 5002), "<" + longText + ">");
}

TEST_F(StreamFiles, FileRoundTripKeepsEveryValueAndLineFeedsStayOneByte) {
  {
    kw::TFStream out(file("round.bin"), "w");
    out << 'q' << static_cast<unsigned char>(200) << -123456 << 0.1f << -2.5e300 << std::string("text\n")
        << std::string();
    out.writeWord(0xBEEF);
    out.printf("%s\n", "line");
    out.close();
  }
  std::string raw = readFile(file("round.bin"));
  EXPECT_EQ(raw.size(), 1u + 1 + 4 + 4 + 8 + 6 + 1 + 2 + 5);
  EXPECT_EQ(raw.substr(raw.size() - 5), "line\n");

  kw::TFStream in(file("round.bin"), "r");
  char c = 0;
  unsigned char u = 0;
  int i = 0;
  float f = 0;
  double d = 0;
  // t2 starts non-empty to show that reading an empty text clears the destination.
  std::string t1, t2 = "not cleared";
  std::uint16_t w = 0;
  in >> c >> u >> i >> f >> d >> t1 >> t2;
  in.readWord(w);
  EXPECT_EQ(c, 'q');
  EXPECT_EQ(u, 200);
  EXPECT_EQ(i, -123456);
  EXPECT_EQ(f, 0.1f);
  EXPECT_EQ(d, -2.5e300);
  EXPECT_EQ(t1, "text\n");
  EXPECT_EQ(t2, "");
  EXPECT_EQ(w, 0xBEEF);
  EXPECT_EQ(in.size(), static_cast<int>(raw.size()));
  // The printf line is never read back, so the position stops 5 bytes before the end.
  EXPECT_EQ(in.position(), static_cast<int>(raw.size()) - 5);
}

TEST_F(StreamFiles, ReadsAtTheEnd) {
  // The file is the word 7 (2 bytes), 12 letters and the bytes 1 and 2, which is 16 bytes with no
  // zero anywhere after the word.
  writeFile(file("tail.bin"), std::string("\x07\x00", 2) + "unterminated" + std::string("\x01\x02", 2));
  kw::TFStream in(file("tail.bin"), "r");
  std::uint16_t w = 0;
  in.readWord(w);
  EXPECT_EQ(w, 7);
  std::string text;
  in >> text;
  EXPECT_EQ(text, std::string("unterminated\x01\x02")) << "a text without its zero byte ends at the end";
  EXPECT_TRUE(in.eof());
  in >> text;
  EXPECT_EQ(text, "");

  // A numeric read that finds too few bytes throws and leaves its destination alone.
  struct Case {
    int from;
    const char* message;
  };
  for (const Case& c : {Case{14, "TStream::read -> end of stream: 2 of 4 bytes"},
                        Case{16, "TStream::read -> end of stream: 0 of 4 bytes"}}) {
    // Origin 0 counts from the start. At 14 only 2 bytes remain for a 4-byte int, and at 16 none
    // remain, which matches the two messages.
    in.seek(c.from, 0);
    int value = 42;
    try {
      in >> value;
      ADD_FAILURE() << "no throw from " << c.from;
    } catch (const kw::Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(value, 42);
  }

  // The stream holds 2 bytes but a double needs 8, so the read throws before touching d.
  kw::TMStream m(0);
  m << 'a' << 'b';
  m.seek(0, 0);
  double d = 9.0;
  EXPECT_THROW(m >> d, kw::Exception);
  EXPECT_EQ(d, 9.0);
}

TEST_F(StreamFiles, EofDoesNotConsumeTheNextByte) {
  writeFile(file("empty"), "");
  writeFile(file("one"), "Z");
  kw::TFStream empty(file("empty"), "r");
  EXPECT_TRUE(empty.eof());
  kw::TFStream one(file("one"), "r");
  // Asking twice must not move the position; the following read still gets 'Z'.
  EXPECT_FALSE(one.eof());
  EXPECT_FALSE(one.eof());
  char c = 0;
  one >> c;
  EXPECT_EQ(c, 'Z');
  EXPECT_TRUE(one.eof());
}

TEST_F(StreamFiles, OpenFailureNamesThePath) {
  std::string missing = file("missing.dat");
  try {
    kw::TFStream in(missing, "r");
    FAIL() << "no throw";
  } catch (const kw::Exception& e) {
    EXPECT_EQ(std::string(e.what()), "TFStream::open -> Cannot open file '" + missing + "'");
  }
  // Opening for writing into a folder that does not exist fails at open, not at close.
  EXPECT_THROW(kw::TFStream(dir + "/no/such/folder/x.dat", "w"), kw::Exception);
  ASSERT_EQ(mkdir(file("folder").c_str(), 0700), 0);
  EXPECT_THROW(kw::TFStream(file("folder"), "r"), kw::Exception) << "a folder is no file";
  EXPECT_THROW(kw::TFStream(file("folder"), "w"), kw::Exception);
  rmdir(file("folder").c_str());
  // Empty after removing the folder, so no failed open left a temporary file behind.
  EXPECT_TRUE(folderEntries().empty());
}

TEST_F(StreamFiles, SeekSizeAndPositionFollowTheFile) {
  writeFile(file("ten"), "0123456789");
  kw::TFStream in(file("ten"), "r");
  // seek returns the new position. Origin 1 adds to the current position (3 + 2 = 5) and origin 2
  // counts from the end (10 - 1 = 9).
  EXPECT_EQ(in.seek(3, 0), 3);
  EXPECT_EQ(in.seek(2, 1), 5);
  EXPECT_EQ(in.size(), 10);
  EXPECT_EQ(in.position(), 5);
  EXPECT_EQ(in.seek(-1, 2), 9);
  char c;
  in >> c;
  EXPECT_EQ(c, '9');
}

// ------------------------------------------------------------------ atomic writes

TEST_F(StreamFiles, WritesReplaceTheFileOnlyWhenComplete) {
  std::string target = file("data.dat");
  writeFile(target, "old content");
  // A mode differing from the usual default, so that the later check shows the replacement took
  // the old file's permissions.
  chmod(target.c_str(), 0640);
  {
    kw::TFStream out(target, "w");
    out << std::string("new");
    // The bytes go to a temporary file first, so the target still reads as before.
    EXPECT_EQ(readFile(target), "old content") << "the target changes only at close";
    out.close();
  }
  // The text is written with its zero terminator: 3 letters plus 1 byte.
  EXPECT_EQ(readFile(target), std::string("new\0", 4));
  struct stat st{};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its permissions";

  // A stream dropped without close still puts a complete file in place.
  { kw::TFStream(target, "w") << 7; }
  EXPECT_EQ(readFile(target), std::string("\x07\0\0\0", 4));

  // An exception unwinding through the writer leaves the old file as it was.
  try {
    kw::TFStream out(target, "w");
    out << std::string("half");
    // The writer's destructor runs during unwinding, without close, and must not put the
    // half-written file in place.
    kw::throwError("interrupted");
  } catch (const kw::Exception&) {
  }
  EXPECT_EQ(readFile(target), std::string("\x07\0\0\0", 4));

  // discard drops what was written.
  kw::TFStream out(target, "w");
  out << 1;
  out.discard();
  EXPECT_EQ(readFile(target), std::string("\x07\0\0\0", 4));
  // discard also removed the temporary file.
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"data.dat"}) << "no temporary file left";
}

TEST_F(StreamFiles, WriteThroughALinkReplacesItsTarget) {
  writeFile(file("real.dat"), "old");
  ASSERT_EQ(symlink("real.dat", file("link.dat").c_str()), 0);
  {
    kw::TFStream out(file("link.dat"), "w");
    out << 'n';
  }
  struct stat st{};
  ASSERT_EQ(lstat(file("link.dat").c_str(), &st), 0);
  // The link itself is not replaced by a regular file; only real.dat gets the new byte.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(file("real.dat")), "n");
}

// Links are followed hop by hop to the file they name, relative targets from each link's own
// folder, also when that file does not exist yet; every link stays a link.
TEST_F(StreamFiles, WriteThroughLinksWritesTheFileTheyNameAlsoANewOne) {
  ASSERT_EQ(mkdir(file("a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(file("b").c_str(), 0700), 0);
  writeFile(file("b/old.dat"), "old");
  chmod(file("b/old.dat").c_str(), 0604);
  struct Case {
    const char* write;                                        // the path written, below the folder
    std::vector<std::pair<const char*, std::string>> links;   // link, its target ("@" is the folder)
    const char* lands;                                        // the file that gets the bytes
  };
  // The one.lnk chain resolves as a/one.lnk to ../b/two.lnk, read from folder a, giving b/two.lnk.
  // That link points to three.lnk, read from folder b, giving b/three.lnk. That one points to
  // ../a/end.dat, read from folder b, giving a/end.dat.
  const Case cases[] = {
      {"a/new.lnk", {{"a/new.lnk", "new.dat"}}, "a/new.dat"},
      {"a/sub.lnk", {{"a/sub.lnk", "../b/made.dat"}}, "b/made.dat"},
      {"a/abs.lnk", {{"a/abs.lnk", "@/b/abs.dat"}}, "b/abs.dat"},
      {"a/old.lnk", {{"a/old.lnk", "../b/old.dat"}}, "b/old.dat"},
      {"a/one.lnk", {{"a/one.lnk", "../b/two.lnk"}, {"b/two.lnk", "three.lnk"}, {"b/three.lnk", "../a/end.dat"}},
       "a/end.dat"},
      {"a/hop.lnk", {{"a/hop.lnk", "@/b/hop.lnk"}, {"b/hop.lnk", "old.dat"}}, "b/old.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    for (const auto& [link, target] : c.links) {
      // "@" becomes the test folder, which makes the link target absolute.
      std::string t = target[0] == '@' ? dir + target.substr(1) : target;
      ASSERT_EQ(symlink(t.c_str(), file(link).c_str()), 0);
    }
    {
      kw::TFStream out(file(c.write), "w");
      out << std::string(c.write);
      out.close();
    }
    // The bytes written are the path text and its zero terminator.
    EXPECT_EQ(readFile(file(c.lands)), std::string(c.write) + '\0');
    EXPECT_EQ(readFile(file(c.write)), std::string(c.write) + '\0') << "read back through the link";
    for (const auto& [link, target] : c.links) {
      struct stat st{};
      ASSERT_EQ(lstat(file(link).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
  }
  struct stat st{};
  // b/old.dat is replaced twice, by the old.lnk and hop.lnk cases, and must still have 0604.
  ASSERT_EQ(stat(file("b/old.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u) << "the file behind the links keeps its permissions";
  // No temporary file is left anywhere.
  for (const char* folder : {"a", "b"})
    if (DIR* d = opendir(file(folder).c_str())) {
      while (dirent* e = readdir(d)) EXPECT_EQ(std::strstr(e->d_name, ".tmp"), nullptr) << e->d_name;
      closedir(d);
    }
}

// A loop of links, a link to a folder and a link into a folder that does not exist are
// refused at the open; the links stay as they were and nothing is made.
TEST_F(StreamFiles, WriteThroughBadLinksFailsAndLeavesThem) {
  // loop1 and loop2 point at each other; folder.lnk names a folder; nowhere.lnk names a file
  // inside a folder that does not exist.
  ASSERT_EQ(mkdir(file("folder").c_str(), 0700), 0);
  ASSERT_EQ(symlink("loop2.lnk", file("loop1.lnk").c_str()), 0);
  ASSERT_EQ(symlink("loop1.lnk", file("loop2.lnk").c_str()), 0);
  ASSERT_EQ(symlink("folder", file("folder.lnk").c_str()), 0);
  ASSERT_EQ(symlink("missing/x.dat", file("nowhere.lnk").c_str()), 0);
  for (const char* link : {"loop1.lnk", "folder.lnk", "nowhere.lnk"}) {
    std::string message;
    try {
      kw::TFStream out(file(link), "w");
    } catch (const kw::Exception& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "TFStream::open -> Cannot open file '" + file(link) + "'") << link;
    struct stat st{};
    ASSERT_EQ(lstat(file(link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
  }
  std::vector<std::string> names = folderEntries();
  std::sort(names.begin(), names.end());
  // Sorted because readdir order is unspecified. No further names means no temporary file was left
  // and no target was created.
  EXPECT_EQ(names, (std::vector<std::string>{"folder", "folder.lnk", "loop1.lnk", "loop2.lnk", "nowhere.lnk"}));
}

TEST_F(StreamFiles, FailedWriteThrowsAndKeepsTheOldFile) {
  // A file-size limit makes the disk "full" after 4 KiB.
  std::string target = file("big.dat");
  writeFile(target, "precious");
  // With SIGXFSZ ignored, going over the size limit makes the write fail with an error instead of
  // killing the test process.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Each block is written as 1000 letters plus a zero, so 20 blocks are 20020 bytes, well past
  // 4096.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  try {
    kw::TFStream out(target, "w");
    std::string block(1000, 'x');
    for (int i = 0; i < 20; ++i) out << block;
    out.close();
  } catch (const kw::Exception& e) {
    message = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  // Whether the error shows up during a write or only at close depends on when buffered bytes
  // reach the disk, so either message is accepted.
  EXPECT_TRUE(message == "TFStream::write -> Cannot write file '" + target + "'" ||
              message == "TFStream::close -> Cannot write file '" + target + "'")
      << message;
  EXPECT_EQ(readFile(target), "precious");
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"big.dat"});
}

// ------------------------------------------------------------------ memory stream

TEST(TMStream, GrowsWithSpareRoomAndSeeksWithinBounds) {
  kw::TMStream m(0);
  EXPECT_EQ(m.capacity(), 0);
  char ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(m.write(ten, 10), 10);
  // The first growth leaves far more room than the 10 bytes used, so later small writes need no
  // new block.
  EXPECT_EQ(m.capacity(), 65545);
  EXPECT_EQ(m.size(), 10);
  EXPECT_EQ(m.position(), 10);
  // A position before the start is clamped to 0.
  EXPECT_EQ(m.seek(-5, 0), 0);
  EXPECT_EQ(m.seek(0, 2), 10);
  EXPECT_EQ(m.seek(-3, 1), 7);
  EXPECT_EQ(m.seek(1, 7), 7) << "unknown origin leaves the position";
  char buf[10] = {};
  // From position 7 only 3 of the 10 bytes remain, and the first byte read is ten[7], which is 8.
  EXPECT_EQ(m.read(buf, 10), 3) << "reads are cut to the size";
  EXPECT_EQ(buf[0], 8);
  EXPECT_TRUE(m.eof());

  // Seeking past the end grows the content with zero bytes.
  EXPECT_EQ(m.seek(70000, 0), 70000);
  // The 69990 new bytes are zero and the first 10 bytes are kept, as the next checks show.
  EXPECT_EQ(m.size(), 70000);
  EXPECT_GE(m.capacity(), 70000);
  EXPECT_EQ(m.buffer()[69999], 0);
  EXPECT_EQ(m.buffer()[9], 10);
}

TEST(TMStream, ReserveZeroesAndSetSizeStaysBelowTheCapacity) {
  kw::TMStream m(4);
  std::memset(m.buffer(), 0xAA, 4);
  m.reserve(2);  // not above the size: nothing
  EXPECT_EQ(m.capacity(), 4);
  m.reserve(16);
  EXPECT_EQ(m.capacity(), 16);
  // Growing keeps the old bytes and zeroes only the new part, bytes 4 through 15.
  EXPECT_EQ(m.buffer()[3], 0xAA);
  for (int i = 4; i < 16; ++i) EXPECT_EQ(m.buffer()[i], 0) << i;
  m.setSize(12);
  EXPECT_EQ(m.size(), 12);
  m.setSize(16);
  // 16 equals the capacity and is refused, so the size stays at 12.
  EXPECT_EQ(m.size(), 12);
  m.freeBuffer();
  EXPECT_EQ(m.size(), 0);
  EXPECT_EQ(m.capacity(), 0);
  EXPECT_EQ(m.buffer(), nullptr);
  EXPECT_EQ(m.flags(), 3);
  // After freeBuffer the stream grows again on the next write: one int gives size 4.
  m << 5;
  EXPECT_EQ(m.size(), 4);
}

TEST(TMStream, AdoptedBlocksAndBadSizes) {
  // A block the stream does not own is read in place and never freed or reallocated.
  unsigned char block[4] = {1, 0, 0, 0};
  {
    // The block is 1 as a little-endian int, which the read below returns.
    kw::TMStream m(block, 4, 1);
    int v = 0;
    m >> v;
    EXPECT_EQ(v, 1);
    m << 'x';  // grows into a block of its own
    EXPECT_NE(m.buffer(), block);
    EXPECT_EQ(m.buffer()[0], 1);
    EXPECT_EQ(m.buffer()[4], 'x');
  }
  // The stream grew into its own copy, so the caller's block was never written.
  EXPECT_EQ(block[0], 1);

  auto* owned = static_cast<unsigned char*>(std::malloc(8));
  kw::TMStream m(0);
  m.attach(owned, 8, 3);  // freed by the stream (checked by the sanitizer build)
  EXPECT_EQ(m.size(), 8);
  EXPECT_EQ(m.position(), 0);

  // A negative size is refused at construction.
  EXPECT_THROW(kw::TMStream(-1), kw::Exception);
  EXPECT_THROW(m.attach(nullptr, -4, 3), kw::Exception);
  EXPECT_EQ(m.size(), 8) << "a refused block leaves the stream as it was";
}

// ------------------------------------------------------------------ checked counts

TEST(TStream, CountsAreCheckedAgainstWhatTheStreamHolds) {
  kw::TMStream m(0);
  // Holds the count 3, three letters, the count 2000000000 and the count -1: 4 + 3 + 4 + 4 = 15
  // bytes.
  m << 3 << 'a' << 'b' << 'c';
  m << 2000000000;
  m << -1;
  m.seek(0, 0);
  EXPECT_EQ(m.readCount(1), 3);
  EXPECT_EQ(m.readBytes(3), (Bytes{'a', 'b', 'c'}));
  try {
    // 2000000000 one-byte items cannot fit in the 4 bytes left after the count.
    m.readCount(1);
    FAIL() << "no throw";
  } catch (const kw::Exception& e) {
    EXPECT_STREQ(e.what(), "TStream::readCount -> bad count 2000000000");
  }
  EXPECT_THROW(m.readCount(0), kw::Exception) << "negative";
  m.seek(0, 0);
  // 3 items of 30 bytes need 90 bytes, but only 11 follow the count.
  EXPECT_THROW(m.readCount(30), kw::Exception) << "3 items of 30 bytes do not fit";
  m.seek(0, 0);
  // readBytes(1000) asks for more than the 15 bytes held.
  EXPECT_THROW(m.readBytes(1000), kw::Exception);
  EXPECT_EQ(m.position(), 0) << "nothing consumed by a refused length";
}

// ------------------------------------------------------------------ object stream

TEST_F(StreamFiles, DataFileIsClassNameThenBodyAndLoadsBack) {
  FactoryScope scope;
  probe::TProbeRecord record;
  record.number = 258;
  record.text = "leaf";
  record.saveTo(file("r.dat"));
  // The name takes 12 letters plus a zero. 258 is 0x0102, stored as 02 01 00 00. "leaf" takes 4
  // letters plus a zero. That totals 13 + 4 + 5 = 22 bytes.
  EXPECT_EQ(readFile(file("r.dat")), std::string("TProbeRecord\0\x02\x01\0\0leaf\0", 22));

  kw::TFStream in(file("r.dat"), "r");
  kw::TRef<kw::TBase> loaded(kw::TStream::loadObject(&in));
  ASSERT_EQ(loaded->className(), "TProbeRecord");
  // The TRef is the only holder, so loadObject hands over exactly one reference.
  EXPECT_EQ(loaded->refCount(), 1);
  auto* r = loaded->as<probe::TProbeRecord>();
  EXPECT_EQ(r->number, 258);
  EXPECT_EQ(r->text, "leaf");
  EXPECT_TRUE(in.eof());
}

TEST(ObjectStream, NamesThatDoNotLoad) {
  FactoryScope scope;
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;  // null: loads
    int positionAfter;
  };
  // Worked positions: the unknown name reads its 8 letters and the zero, giving 9. The empty
  // stream reads nothing, giving 0. The 300-letter name stops after 256 bytes. The short body
  // reads the 13-byte name plus the 2 bytes it finds, giving 15.
  const Case cases[] = {
      {"not storable", std::string("TNotStorable\0\x01\0\0\0", 17), nullptr, 13},
      {"unknown name", std::string("TUnknown\0\x01\0\0\0", 13),
       "createObject -> Can not create object TUnknown", 9},
      {"empty stream", "", "createObject -> Can not create object ", 0},
      {"endless name", std::string(300, 'T'), "readClassName -> bad class name", 256},
      {"short body", std::string("TProbeRecord\0\x01\0", 15), "TStream::read -> end of stream: 2 of 4 bytes",
       15},
  };
  for (const auto& c : cases) {
    kw::TMStream m(0);
    m.write(c.bytes.data(), static_cast<int>(c.bytes.size()));
    m.seek(0, 0);
    int before = probe::TProbeRecord::alive;
    if (!c.message) {
      kw::TRef<kw::TBase> o(kw::TStream::loadObject(&m));
      EXPECT_EQ(o->className(), "TNotStorable") << c.what;
    } else {
      try {
        kw::TStream::loadObject(&m);
        ADD_FAILURE() << c.what << ": no throw";
      } catch (const kw::Exception& e) {
        EXPECT_STREQ(e.what(), c.message) << c.what;
      }
    }
    EXPECT_EQ(m.position(), c.positionAfter) << c.what;
    // Unchanged even when the object was created before its body failed to load.
    EXPECT_EQ(probe::TProbeRecord::alive, before) << c.what << ": object released";
  }
}

TEST(ObjectStream, FailedLoadReleasesTheNewObject) {
  FactoryScope scope;
  // load reads 5 and then throws, after the factory has already created the record.
  probe::TProbeRecord::failLoad = true;
  kw::TMStream m(0);
  m << "TProbeRecord" << 5 << "x";
  m.seek(0, 0);
  EXPECT_THROW(kw::TStream::loadObject(&m), kw::Exception);
  // 0 because this test keeps no record of its own; the one created by loadObject was released.
  EXPECT_EQ(probe::TProbeRecord::alive, 0);
}

TEST_F(StreamFiles, FailedSaveKeepsTheOldDataFile) {
  FactoryScope scope;
  std::string target = file("keep.dat");
  writeFile(target, "old record");
  probe::TProbeRecord record;
  // save writes the number and then throws, so the temporary file holds a partial record that must
  // not replace keep.dat.
  probe::TProbeRecord::failSave = true;
  EXPECT_THROW(record.saveTo(target), kw::Exception);
  EXPECT_EQ(readFile(target), "old record");
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"keep.dat"});
  // The save fails because the target's folder does not exist.
  EXPECT_THROW(record.saveTo(dir + "/missing/x.dat"), kw::Exception);
}

TEST(ByteOrder, BufferHelpers) {
  const unsigned char b[4] = {0x01, 0x02, 0x03, 0x84};
  EXPECT_EQ(kw::loadLE16(b), 0x0201);
  // Little-endian puts b[0] lowest, giving 0x84030201. Big-endian reads the same bytes as
  // 0x01020384.
  EXPECT_EQ(kw::loadLE32(b), 0x84030201u);
  EXPECT_EQ(kw::loadBE16(b), 0x0102);
  EXPECT_EQ(kw::loadBE32(b), 0x01020384u);
  unsigned char out[4] = {};
  kw::storeLE32(out, 0x84030201u);
  EXPECT_EQ(0, std::memcmp(out, b, 4));
  // Only out[0] and out[1] change: 0xBEEF is stored low byte 0xEF first.
  kw::storeLE16(out, 0xBEEF);
  EXPECT_EQ(out[0], 0xEF);
  EXPECT_EQ(out[1], 0xBE);
}

}  // namespace
