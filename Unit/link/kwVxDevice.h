#pragma once
// The connected instrument and its command protocol: identification, version, memory size and
// last used address, the checksummed memory download, the calibration table, the memory erase,
// the firmware upload and the record made from a raw image.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/kwBase.h"
#include "core/kwStream.h"
#include "link/kwBlockPlan.h"
#include "link/kwInstrumentLine.h"
#include "link/kwMemoryReading.h"
#include "link/kwReplies.h"
#include "link/kwSerial.h"
#include "records/kwNTable.h"
#include "records/kwVxData.h"

namespace verdanix {

// What the online-control windows look like to the instrument link; the windows themselves
// live with the user interface, which installs the maker.
class TOnlineWindow {
public:
  virtual ~TOnlineWindow();
};
using TOnlineWindowMaker = std::function<TOnlineWindow*(int generation, TSerial* port)>;
void setOnlineWindowMaker(TOnlineWindowMaker maker);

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
  // The first reading of the memory, [0, memLast()), into `image` (false in the base); `checked`
  // tells where another reading will check its bytes.
  virtual bool readImage(TProgress progress, std::vector<unsigned char>& image, TMemoryReading::Checked checked);
  // One more reading of the blocks of `plan` into `image`, a buffer of the whole memory (each
  // block at its own address), whose every byte is compared with another reading's; false in
  // the base.
  virtual bool readPlan(TProgress progress, const std::vector<TBlock>& plan, unsigned char* image);
  // The blocks of the last reading, in the order asked, and where it first saw a damaged answer
  // (the start of the blocks read since the last ones taken then; -1 when it saw none).
  const std::vector<TBlock>& lastPlan() const { return lastPlan_; }
  int damagedFrom() const { return damagedFrom_; }
  // Whether the last "ML" was answered with a whole number (else memLast() is 0).
  bool lastAddressAnswered() const { return lastAnswered_.load(); }

  // What the line is doing while a transfer runs ("" when nothing is to be said).
  void setNote(TNote note) { note_ = std::move(note); }
  const TNote& note() const { return note_; }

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
  // The last erase of the memory failed, but the instrument may have erased it: a command it
  // heard had a status the line did not tell.
  bool eraseUnknown() const { return eraseUnknown_; }
  // The image of the last download whose transfer succeeded but which made no record; empty
  // otherwise. The caller keeps it (in "output.bin") before it says the data are corrupted.
  const std::vector<unsigned char>& unreadImage() const { return unread_; }

  // The record of a downloaded image (null, with the image kept in unreadImage(), when the
  // image makes none).
  TVxData* recordOf(const std::vector<unsigned char>& image);

protected:
  std::string cause_;
  std::vector<unsigned char> unread_;
  std::vector<TBlock> lastPlan_;
  int damagedFrom_ = -1;
  std::atomic<bool> lastAnswered_{true};
  bool eraseUnknown_ = false;
  bool boot_ = false;
  std::atomic<bool> busy_{false};
  TSerial* port_ = nullptr;
  TNTable table_;
  TNote note_;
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
  bool readImage(TProgress progress, std::vector<unsigned char>& image, TMemoryReading::Checked checked) override;
  bool readPlan(TProgress progress, const std::vector<TBlock>& plan, unsigned char* image) override;

  bool readString(std::string& text);
  int waitStatus();
  std::string who();
  // The identification the instrument gives twice alike, each answer whole with its zero byte
  // ("" when none came twice alike within `tries` questions).
  std::string identification(int tries);
  bool readMemory(unsigned char* buffer, int start, int end);
  bool isFormatSupported();
  bool switchToBoot();
  bool reconnect();
  bool programErase();

  int generation() const { return generationOf(version_); }
  int recordFormat() const { return recordFormatOf(version_); }

  // How long reconnect sleeps before each reopen (1000 ms; tests shorten it).
  static std::atomic<int> reconnectDelayMs;

private:
  std::atomic<int> memLast_{0};
  std::atomic<int> memSize_{0};  // raised by the watch's "ML" when the data lie past it
  bool memSizeAnswered_ = false;  // "MS" answered (else the size is the fallback)
  TInstrumentLine line_;

  // A command on a quiet line in step (`TInstrumentLine::sendCommand`).
  bool sendCommand(const char* twoLetters);
  // The decimal answer to "MS" or "ML", held to the memory's range.
  enum class TNumber { None, InRange, OutOfRange };
  TNumber queryNumber(const char* command, long long& value);
  void queryMemory();
  // Reads the blocks of `plan` into `buffer`, which holds the memory from `bufferStart`.
  bool readBlocks(unsigned char* buffer, int bufferStart, std::vector<TBlock> plan, TProgress progress,
                  TMemoryReading::Checked checked);
  static constexpr int kTableReadings = 4;
  bool readTableEntries(TNTable& table);
  static constexpr int kAnswerTries = 3;
  bool confirmedAnswer(const char* command, std::string& text);
  bool readWhole(std::string& text, const char* command);
  // The steps of the firmware upload (kwFirmware.cpp).
  int confirmedCommand(const unsigned char* bytes, int n, int tries, int* sent = nullptr);
  void learnBootProbes();
  void eraseProgramMemory();
  void writePages(const std::string& image, const TProgress& progress);
  void commitAndRestart();
};

}  // namespace verdanix
