#include "core/kwXml.h"

#include <locale.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <algorithm>
#include <bit>
#include <memory>
#include <atomic>
#include <mutex>
#include <ostream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/kwStream.h"
#include "core/kwUtils.h"
#include "core/kwXmlReader.h"

namespace kw {

namespace {

// A lock for the few instructions a pool needs per slot; trees are built on one thread, so
// it is nearly always free and costs one atomic exchange.
class TSpinLock {
public:
  void lock() {
    while (busy_.exchange(true, std::memory_order_acquire))
      while (busy_.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  void unlock() { busy_.store(false, std::memory_order_release); }

private:
  std::atomic<bool> busy_{false};
};

std::atomic<std::size_t>& mappedBytes() {
  static std::atomic<std::size_t> bytes{0};
  return bytes;
}

// Slots of one size carved from large blocks: a node or attribute costs no allocation of its
// own, and a freed slot is taken again first. The blocks go back when the pool's last slot
// is freed (a tree is read and then dropped), so the pool keeps nothing between documents.
class TSlotPool {
public:
  static constexpr std::size_t kLargeBlock = 2 * 1024 * 1024;
  // Slots keep the alignment the pooled classes need (that of a pointer).
  explicit TSlotPool(std::size_t size)
      : size_((std::max(size, sizeof(void*)) + alignof(void*) - 1) / alignof(void*) * alignof(void*)) {}

  void* take() {
    std::lock_guard<TSpinLock> lock(lock_);
    ++live_;
    if (free_) {
      void* p = free_;
      free_ = *static_cast<void**>(p);
      return p;
    }
    if (next_ == end_) grow();
    void* p = next_;
    next_ += size_;
    return p;
  }

  void give(void* p) {
    std::lock_guard<TSpinLock> lock(lock_);
    *static_cast<void**>(p) = free_;
    free_ = p;
    if (--live_ == 0) releaseAll();
  }

  std::size_t slotSize() const { return size_; }

  // Hands the untouched whole pages at the end of the block being carved back to the system
  // (a document has been read: its last block is mostly where its size left it).
  void trim() {
    std::lock_guard<TSpinLock> lock(lock_);
    if (blocks_.empty() || !blocks_.back().mapped || next_ == end_) return;
    Block& b = blocks_.back();
    const std::uintptr_t page = 4096, at = reinterpret_cast<std::uintptr_t>(next_);
    char* cut = reinterpret_cast<char*>((at + page - 1) / page * page);
    char* blockEnd = b.start + b.bytes;
    if (cut >= blockEnd) return;
    ::munmap(cut, static_cast<std::size_t>(blockEnd - cut));
    mappedBytes().fetch_sub(static_cast<std::size_t>(blockEnd - cut), std::memory_order_relaxed);
    b.bytes = static_cast<std::size_t>(cut - b.start);
    end_ = next_ + static_cast<std::size_t>(cut - next_) / size_ * size_;
  }

private:
  void grow() {
    // Blocks grow with the document: a small file takes little, a big one a few blocks of
    // 2 MiB, each mapped on its own at a 2 MiB boundary so that the system can back it with
    // one large page (far fewer page faults). Mapped blocks go back to the system when the
    // pool empties; malloc's aligned blocks would not be taken again, and the heap would
    // grow with every document.
    std::size_t bytes = (std::size_t(64) << std::min<std::size_t>(blocks_.size(), 10)) * size_;
    char* block = nullptr;
    if (bytes >= kLargeBlock) {
      bytes = kLargeBlock;
      block = mapLargeBlock();
    }
    const bool mapped = block != nullptr;
    if (!block) {
      block = static_cast<char*>(std::malloc(bytes));
      if (!block) throw std::bad_alloc();
    }
    blocks_.push_back({block, bytes, mapped});
    next_ = block;
    end_ = block + bytes / size_ * size_;
  }
  // A block of kLargeBlock bytes at a kLargeBlock boundary, or null when none can be mapped.
  static char* mapLargeBlock() {
    const std::size_t span = 2 * kLargeBlock;
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t start = (at + kLargeBlock - 1) / kLargeBlock * kLargeBlock;
    if (start > at) ::munmap(p, start - at);
    if (at + span > start + kLargeBlock)
      ::munmap(reinterpret_cast<void*>(start + kLargeBlock), at + span - start - kLargeBlock);
    ::madvise(reinterpret_cast<void*>(start), kLargeBlock, MADV_HUGEPAGE);
    mappedBytes().fetch_add(kLargeBlock, std::memory_order_relaxed);
    return reinterpret_cast<char*>(start);
  }
  void releaseAll() {
    for (const Block& b : blocks_) {
      if (b.mapped) {
        ::munmap(b.start, b.bytes);
        mappedBytes().fetch_sub(b.bytes, std::memory_order_relaxed);
      } else {
        std::free(b.start);
      }
    }
    blocks_.clear();
    free_ = nullptr;
    next_ = end_ = nullptr;
  }

  struct Block {
    char* start;
    std::size_t bytes;
    bool mapped;
  };

  TSpinLock lock_;
  const std::size_t size_;
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  void* free_ = nullptr;
  std::size_t live_ = 0;
};

// The pools live as long as the process (objects may still go during its exit).
static_assert(alignof(TXmlNode) <= alignof(void*) && alignof(TXmlAttr) <= alignof(void*));
TSlotPool& nodePool() {
  static TSlotPool* pool = new TSlotPool(sizeof(TXmlNode));
  return *pool;
}
TSlotPool& attrPool() {
  static TSlotPool* pool = new TSlotPool(sizeof(TXmlAttr));
  return *pool;
}

// Pointer-list blocks of 1, 2, 4 ... kPooledList pointers come from a pool per capacity.
constexpr std::uint32_t kPooledList = 64;
constexpr int kListPools = 7;
static_assert(kPooledList == 1u << (kListPools - 1));
TSlotPool& listPool(std::uint32_t capacity) {
  static TSlotPool* const* pools = [] {
    static TSlotPool* made[kListPools];
    for (int i = 0; i < kListPools; ++i)
      made[i] = new TSlotPool(sizeof(xmlDetail::TListHead) + (std::size_t(1) << i) * sizeof(void*));
    return made;
  }();
  return *pools[std::bit_width(capacity - 1)];
}

// After a document is read, every pool hands back the untouched end of its last block.
void trimPools() {
  nodePool().trim();
  attrPool().trim();
  for (std::uint32_t capacity = 1; capacity <= kPooledList; capacity *= 2) listPool(capacity).trim();
}

void* takeSlot(TSlotPool& pool, std::size_t size) {
  return size <= pool.slotSize() ? pool.take() : ::operator new(size);
}
void giveSlot(TSlotPool& pool, void* p, std::size_t size) {
  if (!p) return;
  if (size <= pool.slotSize()) pool.give(p);
  else ::operator delete(p);
}

void writeOut(TStream* stream, const std::string& out) {
  if (!out.empty()) stream->write(out.data(), static_cast<int>(out.size()));
}

}  // namespace

std::size_t xmlMappedBytes() { return mappedBytes().load(std::memory_order_relaxed); }

// ---------------------------------------------------------------- pointer lists

namespace xmlDetail {

static_assert(alignof(TListHead) <= alignof(void*) && sizeof(TListHead) % alignof(void*) == 0);

namespace {
// The capacity a block for n pointers gets: a pool's power of two, or n itself when long.
std::uint32_t blockCapacity(std::uint32_t n) {
  return n > kPooledList ? n : std::bit_ceil(std::max<std::uint32_t>(n, 1));
}
}  // namespace

TListHead* takeList(std::uint32_t capacity) {
  capacity = blockCapacity(capacity);
  TListHead* head;
  if (capacity <= kPooledList) {
    head = static_cast<TListHead*>(listPool(capacity).take());
  } else {
    head = static_cast<TListHead*>(std::malloc(sizeof(TListHead) + std::size_t(capacity) * sizeof(void*)));
    if (!head) throw std::bad_alloc();
  }
  head->count = 0;
  head->capacity = capacity;
  return head;
}

void giveList(TListHead* head) {
  if (head->capacity <= kPooledList) listPool(head->capacity).give(head);
  else std::free(head);
}

TListHead* resizeList(TListHead* head, std::uint32_t capacity) {
  if (!head) return takeList(capacity);
  if (capacity > std::numeric_limits<std::uint32_t>::max() / 2) throw std::bad_alloc();
  capacity = blockCapacity(std::max(capacity, head->count));
  if (capacity == head->capacity) return head;
  if (capacity > kPooledList && head->capacity > kPooledList) {
    void* moved = std::realloc(head, sizeof(TListHead) + std::size_t(capacity) * sizeof(void*));
    if (!moved) throw std::bad_alloc();
    head = static_cast<TListHead*>(moved);
    head->capacity = capacity;
    return head;
  }
  TListHead* moved = takeList(capacity);
  moved->count = head->count;
  std::memcpy(moved + 1, head + 1, std::size_t(head->count) * sizeof(void*));
  giveList(head);
  return moved;
}

}  // namespace xmlDetail

// ---------------------------------------------------------------- names

namespace {

// Every name held anywhere, each once. An entry leaves the table when its last holder lets go,
// so the table holds only the names of live nodes and attributes: hostile files with ever new
// names cannot make it grow beyond what their trees hold while they live.
struct TNameTable {
  std::mutex lock;
  std::unordered_map<std::string_view, TXmlName::TEntry*> entries;
};
TNameTable& nameTable() {
  static TNameTable* table = new TNameTable;  // lives as long as the process
  return *table;
}

}  // namespace

const std::string& TXmlName::emptyText() {
  static const std::string empty;
  return empty;
}

TXmlName::TXmlName(std::string_view text) {
  if (text.empty()) return;
  TNameTable& table = nameTable();
  std::lock_guard<std::mutex> lock(table.lock);
  auto found = table.entries.find(text);
  if (found != table.entries.end()) {
    // Under the lock no entry is at zero: the holder that took it there erased it.
    found->second->refs.fetch_add(1, std::memory_order_relaxed);
    entry_ = found->second;
    return;
  }
  std::unique_ptr<TEntry> made(new TEntry{{1}, std::string(text)});
  table.entries.emplace(std::string_view(made->text), made.get());
  entry_ = made.release();
}

void TXmlName::hold(TEntry* entry) noexcept {
  if (entry) entry->refs.fetch_add(1, std::memory_order_relaxed);
}

void TXmlName::drop(TEntry* entry) noexcept {
  if (!entry) return;
  // Other holders remain: one less, without the lock.
  std::size_t refs = entry->refs.load(std::memory_order_relaxed);
  while (refs > 1)
    if (entry->refs.compare_exchange_weak(refs, refs - 1, std::memory_order_release, std::memory_order_relaxed))
      return;
  // Perhaps the last one: the count goes to zero only under the lock, where a lookup could
  // otherwise take the entry again.
  TNameTable& table = nameTable();
  std::lock_guard<std::mutex> lock(table.lock);
  if (entry->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  table.entries.erase(std::string_view(entry->text));
  delete entry;
}

std::size_t TXmlName::tableSize() {
  TNameTable& table = nameTable();
  std::lock_guard<std::mutex> lock(table.lock);
  return table.entries.size();
}

std::ostream& operator<<(std::ostream& os, const TXmlName& name) { return os << name.str(); }

// ---------------------------------------------------------------- attributes

TXmlAttr::TXmlAttr(const std::string& name, const std::string& value) : name(name), value(value) {}

void* TXmlAttr::operator new(std::size_t size) { return takeSlot(attrPool(), size); }
void TXmlAttr::operator delete(void* p, std::size_t size) { giveSlot(attrPool(), p, size); }

void TXmlAttr::assign(TBase* source) {
  TXmlAttr* s = source->as<TXmlAttr>();
  if (s == this) return;
  name = s->name;
  value = s->value;
}

void TXmlAttr::assignTo(TPersist* destination) { destination->assign(this); }

TBase* TXmlAttr::clone() { return new TXmlAttr(name, value); }

std::string TXmlAttr::asString() const { return value; }

int TXmlAttr::asInt() const {
  // atol's reading, without its undefined behaviour on overflow: the value wraps.
  const char* p = value.c_str();
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  unsigned v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10u + static_cast<unsigned>(*p++ - '0');
  if (negative) v = 0u - v;
  return static_cast<int>(v);
}

double TXmlAttr::asDouble() const {
  // strtod's reading in the C locale: '.' is the decimal point whatever the user's locale.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return cLocale ? strtod_l(value.c_str(), nullptr, cLocale) : std::strtod(value.c_str(), nullptr);
}

bool TXmlAttr::asBool() const { return strToBool(value); }

void TXmlAttr::write(TStream* stream) const {
  std::string out;
  out.append(" ").append(name).append("=\"").append(value).append("\"");
  writeOut(stream, out);
}

TXmlAttrList::TXmlAttrList(const TXmlAttrList& other) : TBase(other), TPersist(other) {
  items_.reserve(other.items_.size());
  for (TXmlAttr* a : other.items_) items_.push_back(new TXmlAttr(a->name, a->value));
}

TXmlAttrList& TXmlAttrList::operator=(const TXmlAttrList& other) {
  if (this != &other) {
    TXmlAttrList copy(other);
    swap(copy);
  }
  return *this;
}

TXmlAttrList::~TXmlAttrList() { clear(); }

void TXmlAttrList::assign(TBase* source) {
  TXmlAttrList* s = source->as<TXmlAttrList>();
  TXmlAttrList copy(*s);
  swap(copy);
}

void TXmlAttrList::assignTo(TPersist* destination) { destination->assign(this); }

TBase* TXmlAttrList::clone() { return new TXmlAttrList(*this); }

void TXmlAttrList::add(TXmlAttr* attribute) {
  std::unique_ptr<TXmlAttr> owned(attribute);
  if (indexOf(attribute->name) >= 0) throwError("TXmlAttrList::add attr: %s exist", attribute->name.c_str());
  items_.push_back(attribute);  // the list owns it only once it holds it
  owned.release();
}

int TXmlAttrList::indexOf(const std::string& name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i]->name == name) return static_cast<int>(i);
  return -1;
}

TXmlAttr* TXmlAttrList::operator[](const std::string& name) const {
  int i = indexOf(name);
  if (i < 0) throwError("TXmlAttrList::operator[] attr: %s not exist", name.c_str());
  return items_[i];
}

void TXmlAttrList::clear() {
  TXmlPtrList<TXmlAttr> items;
  items.swap(items_);
  for (TXmlAttr* a : items) delete a;
}

void TXmlAttrList::write(TStream* stream) const {
  for (TXmlAttr* a : items_) a->write(stream);
}

// ---------------------------------------------------------------- nodes

TXmlNode::TXmlNode(const std::string& name, const std::string& text) : name(name), text(text) {}

void* TXmlNode::operator new(std::size_t size) { return takeSlot(nodePool(), size); }
void TXmlNode::operator delete(void* p, std::size_t size) { giveSlot(nodePool(), p, size); }

TXmlNode::~TXmlNode() { clear(); }

void TXmlNode::add(TXmlNode* child) {
  child->parent = this;
  children.push_back(child);
}

void TXmlNode::clear() {
  TXmlPtrList<TXmlNode> old;
  old.swap(children);
  for (TXmlNode* c : old) delete c;
}

int TXmlNode::indexOf(const std::string& name) const {
  for (size_t i = 0; i < children.size(); ++i)
    if (children[i]->name == name) return static_cast<int>(i);
  return -1;
}

TXmlNode* TXmlNode::operator[](const std::string& name) const {
  int i = indexOf(name);
  if (i < 0) throwError("TXMLNode::operator[] node: %s not exist", name.c_str());
  return children[i];
}

TXmlNode* TXmlNode::operator[](int index) const {
  if (index < 0 || index >= count()) throwError("TXMLNode::operator[] index out of range");
  return children[index];
}

TBase* TXmlNode::clone() {
  std::unique_ptr<TXmlNode> copy(new TXmlNode(name));
  copy->text = text;
  copy->attributes = attributes;
  for (TXmlNode* c : children) {
    std::unique_ptr<TBase> child(c->clone());
    copy->add(dynamic_cast<TXmlNode*>(child.get()));
    child.release();
  }
  return copy.release();
}

void TXmlNode::assign(TBase* source) {
  TXmlNode* s = source->as<TXmlNode>();
  // Copy first, then swap in: the source may be this node or one of its descendants.
  std::unique_ptr<TXmlNode> copy(dynamic_cast<TXmlNode*>(s->clone()));
  clear();
  name.swap(copy->name);
  text.swap(copy->text);
  attributes.swap(copy->attributes);
  children.swap(copy->children);
  for (TXmlNode* c : children) c->parent = this;
}

void TXmlNode::assignTo(TPersist* destination) { destination->assign(this); }

namespace {

void appendAttributes(std::string& out, const TXmlAttrList& list) {
  for (int i = 0; i < list.count(); ++i) {
    const TXmlAttr* a = list.at(i);
    out.append(" ").append(a->name).append("=\"").append(a->value).append("\"");
  }
}

void appendIndent(std::string& out, int indent) {
  if (indent > 0) out.append(static_cast<size_t>(indent), ' ');
}

}  // namespace

void TXmlNode::writeText(std::string& out, int indent) const {
  appendIndent(out, indent);
  out.append("<").append(name);
  appendAttributes(out, attributes);
  if (text.empty() && children.empty()) {
    out.append("/>\n");
    return;
  }
  out.append(">");
  if (children.empty()) {
    out.append(text).append("</").append(name).append(">\n");
    return;
  }
  out.append("\n");
  for (const TXmlNode* c : children) c->writeText(out, indent + 2);
  if (!text.empty()) {
    appendIndent(out, indent + 2);
    out.append(text).append("\n");
  }
  appendIndent(out, indent);
  out.append("</").append(name).append(">\n");
}

void TXmlNode::write(TStream* stream, int indent) {
  std::string out;
  writeText(out, indent);
  writeOut(stream, out);
}

void TXmlProlog::writeText(std::string& out, int indent) const {
  appendIndent(out, indent);
  out.append("<?xml");
  appendAttributes(out, attributes);
  out.append("?>\n");
}

void TXmlProlog::write(TStream* stream, int indent) {
  std::string out;
  writeText(out, indent);
  writeOut(stream, out);
}

TXmlComment::TXmlComment(const std::string& content) : TXmlNode(std::string(), content) {}

void TXmlComment::writeText(std::string& out, int indent) const {
  appendIndent(out, indent);
  out.append("<!--").append(text).append("-->\n");
}

void TXmlComment::write(TStream* stream, int indent) {
  std::string out;
  writeText(out, indent);
  writeOut(stream, out);
}

// ---------------------------------------------------------------- tree

TXmlTree::TXmlTree() : TXmlNode("root", std::string()), current(this) {}

void TXmlTree::beginLoad() {
  clear();
  current = this;
  items_ = 0;
  attrNamesOf_ = nullptr;
}

void TXmlTree::endLoad() {
  // The tree's nodes hold their names; the load lets go of its own.
  for (TXmlName& n : recentNames_) n = TXmlName();
  std::unordered_set<std::string_view>().swap(attrNames_);
  attrNamesOf_ = nullptr;
  trimPools();
}

const TXmlName& TXmlTree::nameOf(const std::string& text) {
  // One place per name, picked from its length and its first and last bytes; a name that
  // finds another in its place takes the place over.
  const std::size_t n = text.size();
  const unsigned char first = n ? static_cast<unsigned char>(text[0]) : 0;
  const unsigned char last = n ? static_cast<unsigned char>(text[n - 1]) : 0;
  TXmlName& place = recentNames_[(n * 7u + first * 31u + last) % kRecentNames];
  const std::string& known = place.str();
  if (known.size() != n || std::memcmp(known.data(), text.data(), n) != 0) place = TXmlName(text);
  return place;
}

void TXmlTree::countItem() {
  if (++items_ > maxItems) throwError("TXmlTree::load -> too many nodes");
}

void TXmlTree::load(TStream* stream) {
  beginLoad();
  TXmlReader reader;
  reader.setEvents(this);
  try {
    reader.parse(stream);
  } catch (...) {
    endLoad();
    throw;
  }
  endLoad();
}

void TXmlTree::loadText(const std::string& document) {
  if (document.size() > static_cast<size_t>(kMaxFileSize)) throwError("TXmlTree::load -> document too large");
  beginLoad();
  TXmlReader reader;
  reader.setEvents(this);
  try {
    reader.parseBuffer(document.data(), static_cast<int>(document.size()));
  } catch (...) {
    endLoad();
    throw;
  }
  endLoad();
}

void TXmlTree::loadFromFile(const char* path) {
  int size = 0;
  std::unique_ptr<void, void (*)(void*)> block(nullptr, &std::free);
  {
    TFStream file(path, "r");
    size = file.size();
    if (size < 0) throwError("TXmlTree::loadFromFile -> cannot read '%s'", path);
    if (size > kMaxFileSize) throwError("TXmlTree::loadFromFile -> file too large '%s'", path);
    block.reset(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
    if (!block) throwError("TXmlTree::loadFromFile -> out of memory for '%s'", path);
    int got = file.read(block.get(), size);
    if (got < size) size = got < 0 ? 0 : got;
  }
  TMStream memory(block.release(), size, 3);
  load(&memory);
}

void TXmlTree::writeText(std::string& out, int indent) const {
  for (const TXmlNode* c : children) c->writeText(out, indent);
}

void TXmlTree::write(TStream* stream, int indent) {
  std::string out;
  writeText(out, indent);
  writeOut(stream, out);
}

void TXmlTree::startTag(const std::string& name) {
  countItem();
  attrNamesOf_ = nullptr;
  TXmlNode* node = new TXmlNode(nameOf(name));
  current->add(node);
  current = node;
}

void TXmlTree::endTag(const std::string&) {
  // A closed element gives back the room its list of children grew into.
  current->children.shrink_to_fit();
  // An end tag with no element open keeps the tree as the current node.
  if (current != this && current->parent) current = current->parent;
}

void TXmlTree::prologStart() {
  countItem();
  attrNamesOf_ = nullptr;
  TXmlNode* node = new TXmlProlog();
  current->add(node);
  current = node;
}

void TXmlTree::prologEnd() {
  if (current != this && current->parent) current = current->parent;
}

void TXmlTree::comment(const std::string& content) {
  countItem();
  current->add(new TXmlComment(content));
}

void TXmlTree::text(const std::string& token) { current->text = token; }

void TXmlTree::attribute(const std::string& name, const std::string& value) {
  countItem();
  TXmlAttrList& list = current->attributes;
  // A short list is searched; a long one keeps its names in a set.
  constexpr int kIndexFrom = 16;
  if (list.count() < kIndexFrom) {
    list.add(new TXmlAttr(nameOf(name), value));
    return;
  }
  if (attrNamesOf_ != current) {
    attrNames_.clear();
    for (int i = 0; i < list.count(); ++i) attrNames_.insert(list.at(i)->name.str());
    attrNamesOf_ = current;
  }
  if (attrNames_.count(name)) throwError("TXmlAttrList::add attr: %s exist", name.c_str());
  std::unique_ptr<TXmlAttr> added(new TXmlAttr(nameOf(name), value));
  list.append(added.get());
  const TXmlAttr* attr = added.release();
  try {
    attrNames_.insert(attr->name.str());
  } catch (...) {
    attrNamesOf_ = nullptr;  // built again from the list next time
    throw;
  }
}

}  // namespace kw
