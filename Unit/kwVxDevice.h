#pragma once
// The connected instrument and its command protocol: identification, version, memory size and
// last used address, the checksummed memory download, the calibration table, the memory erase,
// the firmware upload and the record made from a raw image.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "kwBase.h"
#include "kwNTable.h"
#include "kwSerial.h"
#include "kwStream.h"
#include "kwVxData.h"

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
  char probe_[2] = {'W', 'H'};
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
  // How long the line must stay quiet after a failed block attempt before the next request,
  // and after the block that follows it (1000 ms; the port-side fuzz target shortens it).
  static std::atomic<int> retryQuietMs;

private:
  TProgress progress_;
  std::atomic<int> memLast_{0};
  std::atomic<int> memSize_{0};  // raised by the watch's "ML" when the data lie past it
  bool memSizeAnswered_ = false;  // "MS" answered (else the size is the fallback)

  bool sendText(const std::string& text);  // with its zero byte
  bool sendCommand(const char* twoLetters);
  bool readBlockOnce(unsigned char* buffer, int start, int end);
  bool drainLine(int quietMs, int boundMs);
  long long byteQuietUs() const;

  // How the last block attempt ended, for the cause a failed download reports.
  enum class BlockEnd { Ok, Lost, Silent, Damaged, Trailed, Noisy };  // Trailed: more bytes followed a whole block
  BlockEnd blockEnd_ = BlockEnd::Ok;
  // Quiet the line must keep before the next block request and after a block's checksum.
  int quietBeforeMs_ = 0;
  long long quietAfterUs_ = 1000;
  int drained_ = 0;  // bytes the drain before the last request threw away
  bool readTableEntries();
};

}  // namespace verdanix
