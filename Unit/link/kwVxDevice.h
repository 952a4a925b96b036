#pragma once
// The connected instrument and its command protocol: identification, version, memory size and
// last used address, the checksummed memory download, the calibration table, the memory erase,
// the firmware upload and the record made from a raw image.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/kwBase.h"
#include "records/kwNTable.h"
#include "link/kwSerial.h"
#include "core/kwStream.h"
#include "records/kwVxData.h"

namespace verdanix {


// Seconds the instrument has for the first byte of a text reply (polled 10 times a second).
extern std::atomic<int> replyTimeout;
// The range a stored or chosen reply time-out is taken in (a minute per byte at most).
constexpr int kMinReplyTimeout = 1;
constexpr int kMaxReplyTimeout = 6000;
// Stores a reply time-out, held to the range above.
void setReplyTimeout(long long seconds);
// The 100 ms polls a text reply gets for its first byte (replyTimeout x 10, never overflowing).
int replyPolls();

// Progress of a download or an upload, 0 to 100; empty when nobody listens.
using TProgress = std::function<void(int percent)>;

// What the online-control windows look like to the instrument link; the windows themselves
// live with the user interface, which installs the maker.
class TOnlineWindow {
public:
  virtual ~TOnlineWindow();
};
using TOnlineWindowMaker = std::function<TOnlineWindow*(int generation, TSerial* port)>;
void setOnlineWindowMaker(TOnlineWindowMaker maker);

// Limits on what the instrument may send.
constexpr int kMaxReplyText = 255;        // bytes of one text reply
constexpr int kMaxTableEntries = 1024;    // entries of one calibration-table reply
constexpr int kMaxMemory = 64 * 1024 * 1024;  // bytes of instrument memory

// Fields of an identification reply, split at '-' and ' '.
bool hasBusyField(const std::string& reply);
bool hasBootField(const std::string& reply);
// Generation (10 x field 1 + field 2) and record format (10 x field 3 + field 4) of a
// version text such as "1.3.1.6".
int generationOf(const std::string& version);
int recordFormatOf(const std::string& version);
// A decimal reply of the instrument ("MS", "ML"): 0 for a reply that is no number; values
// beyond the int range saturate.
long long parseDecimalReply(const std::string& text);

// One block request of a memory read: `length` bytes from `start`.
struct TBlock {
  int start;
  int length;
};
// The blocks in which [start, end) is read: at most 256 bytes each, and no two requests in a
// row of the same length. Phase 0 is a download's reading (its first block 256 bytes); phase 1
// a second reading whose boundaries fall elsewhere.
std::vector<TBlock> blockPlan(int start, int end, int phase);

// Where a reply is read from: the port, or bytes in memory.
class TReplySource {
public:
  virtual ~TReplySource() = default;
  // Up to n bytes; fewer (or 0) when no more come, -1 when the source failed.
  virtual int receive(void* buffer, int n) = 0;
  // A text up to its zero byte (at most kMaxReplyText bytes); false when none came.
  virtual bool readText(std::string& text) = 0;
};

// Bytes in memory as a reply source.
class TBytesReply : public TReplySource {
public:
  TBytesReply(const void* bytes, size_t size) : p_(static_cast<const unsigned char*>(bytes)), end_(p_ + size) {}
  int receive(void* buffer, int n) override;
  bool readText(std::string& text) override;

private:
  const unsigned char* p_;
  const unsigned char* end_;
};

// Reads the calibration table's wire form (entries up to the id 0) into the table. Throws
// the failure of the item that is missing ("function readTable -> read DataType failed " and
// the like); at most kMaxTableEntries entries are taken.
void parseCalibrationTable(TReplySource& source, TNTable& table);

class TVxDevice : public virtual kw::TBase {
public:
  TVxDevice(TSerial* port, const std::string& identification);
  ~TVxDevice() override;

  virtual void refresh();
  virtual bool supports(int kind);
  virtual TVxData* download(TProgress progress);
  virtual bool uploadFirmwareFile(TProgress progress, const std::string& path);
  virtual bool uploadFirmware(TProgress progress, kw::TStream* stream);
  virtual bool memoryErase();
  virtual TOnlineWindow* createOnlineWindow();
  virtual void readTable();
  virtual TVxData* createRecord(unsigned char* image, int length);
  virtual int memSize();
  virtual int memLast();
  // Reads the memory a second time and compares it with `image` (false in the base).
  virtual bool verifyMemory(TProgress progress, const unsigned char* image, int length);

  // A record over the whole file, of the connected instrument's record format.
  TVxData* loadImageFile(const std::string& path);

  bool bootFlag() const { return boot_; }
  bool busy() const { return busy_.load(); }
  void setBusy(bool busy) { busy_.store(busy); }
  TSerial* port() const { return port_; }
  const TNTable& table() const { return table_; }
  const std::string& identification() const { return id_; }
  const std::string& version() const { return version_; }
  void setIdentification(const std::string& text) { id_ = text; }
  void setVersion(const std::string& text) { version_ = text; }

  // Why the last download or firmware upload failed, as a sentence for the user ("" when it
  // did not fail or the cause is not known).
  const std::string& failureCause() const { return cause_; }
  // The image of the last download whose transfer succeeded but which made no record; empty
  // otherwise. The caller keeps it (in "output.bin") before it says the data are corrupted.
  const std::vector<unsigned char>& unreadImage() const { return unread_; }

protected:
  std::string cause_;
  std::vector<unsigned char> unread_;
  bool boot_ = false;
  std::atomic<bool> busy_{false};
  TSerial* port_ = nullptr;
  TNTable table_;
  static constexpr char kProbe[3] = "WH";  // the identification probe
  std::string id_;
  std::string version_;
};

// Kinds for `supports`.
enum : int { kDownload = 0, kFirmwareUpload = 1, kMemoryErase = 2, kOnlineControl = 3, kCalibrationTable = 4 };

class TVerdanix : public TVxDevice {
public:
  TVerdanix(TSerial* port, const std::string& identification, const std::string& version);
  ~TVerdanix() override;

  void refresh() override;
  bool supports(int kind) override;
  TVxData* download(TProgress progress) override;
  bool uploadFirmwareFile(TProgress progress, const std::string& path) override;
  bool uploadFirmware(TProgress progress, kw::TStream* stream) override;
  bool memoryErase() override;
  TOnlineWindow* createOnlineWindow() override;
  void readTable() override;
  TVxData* createRecord(unsigned char* image, int length) override;
  int memSize() override { return memSize_.load(); }
  int memLast() override { return memLast_.load(); }

  bool readString(std::string& text);
  int waitStatus();
  std::string who();
  int queryMemSize();
  int queryMemLast();
  bool readBlock(unsigned char* buffer, int start, int end);
  bool readMemory(unsigned char* buffer, int start, int end);
  bool isFormatSupported();
  bool switchToBoot();
  bool reconnect();
  bool programErase();

  int generation() const { return generationOf(version_); }
  int recordFormat() const { return recordFormatOf(version_); }

  // How long reconnect sleeps before each reopen (1000 ms; tests shorten it).
  static std::atomic<int> reconnectDelayMs;

  // Reads [0, length) once more with other block boundaries and compares it with `image`;
  // false, with the cause in failureCause(), when it cannot be read or differs.
  bool verifyMemory(TProgress progress, const unsigned char* image, int length) override;

private:
  TProgress progress_;
  std::atomic<int> memLast_{0};
  std::atomic<int> memSize_{0};  // raised by the watch's "ML" when the data lie past it
  bool memSizeAnswered_ = false;  // "MS" answered (else the size is the fallback)

  bool sendText(const std::string& text);  // with its zero byte
  bool sendCommand(const char* twoLetters);

  // How one block exchange ended. Stray: bytes waited on the line before the request.
  enum class BlockEnd { Ok, Lost, Silent, Damaged, Stray, Noisy };
  BlockEnd exchangeBlock(unsigned char* buffer, int start, int end, int settleMs);
  BlockEnd readReply(unsigned char* buffer, int length);
  bool readBlocks(unsigned char* buffer, int start, int end, int phase);
  // A probe whose answer is known ("WH" and "VE" in turn): in step when nothing came in front
  // of its answer; `before` gets what did.
  enum class Probe { InStep, Behind, Silent, Lost };
  Probe probe(std::string* before);
  // Probes until one is in step, calming the line after each that is not; false when the
  // tries run out or the line is lost.
  bool bringInStep(int& failures, int& tries, BlockEnd& lastFailure);
  int nextProbe_ = 0;  // 0: "WH", 1: "VE"
  bool probeVersion_ = true;  // false: a boot loader that does not answer "VE" is probed with "WH"
  std::string idReference_, versionReference_;
  // Waits until the line has been quiet for `quietMs`, dropping what comes meanwhile.
  bool settleLine(int quietMs);
  int settleAfter(int failures) const;
  long long lineTimeUs(int bytes) const;
  long long turnaroundMs_ = 0;
  // The status of a command, `taken` as read, confirmed by a probe after it: a status that came
  // in front of the probe's answer was the command's own (the one taken was an earlier one's).
  // -1 when no probe comes back in step.
  int confirmedStatus(int taken);
  // The status of a command sent at `sentUs`, `commandBytes` long; 0 for one that came before
  // the command could have crossed the line.
  int statusOnTime(long long sentUs, int commandBytes);
  static long long nowUs();
  void noteExchange(long long sentUs, int bytesOnLine);
  bool fasterThanLine_ = false;  // an exchange was quicker than the line: no real line  // the slowest start of a clean reply in this reading
  bool readTableEntries();
};

}  // namespace verdanix
