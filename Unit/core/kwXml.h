#pragma once
// XML document model: nodes, attributes and the tree that builds itself from the reader's
// events.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/kwBase.h"
#include "core/kwXmlEvent.h"

namespace kw {

class TStream;

// Bytes the pools of nodes, attributes and lists hold in blocks mapped from the system
// (outside malloc, so a heap figure must add them).
std::size_t xmlMappedBytes();

namespace xmlDetail {
// Blocks of pointer lists: a count and a capacity followed by the pointers. Short lists take
// a slot of their capacity from a pool, long ones come from malloc.
struct TListHead {
  std::uint32_t count;
  std::uint32_t capacity;
};
TListHead* takeList(std::uint32_t capacity);
void giveList(TListHead* head);
// The block resized to hold capacity pointers (at least its count), its pointers kept.
TListHead* resizeList(TListHead* head, std::uint32_t capacity);
}  // namespace xmlDetail

// The owned pointers of a node or an attribute list, held through one pointer: an empty list
// costs no block, and most lists take a small slot that fits them. A list starts with room
// for two (an element mostly has a few attributes and children) and doubles from there.
template <class T>
class TXmlPtrList {
public:
  TXmlPtrList() = default;
  TXmlPtrList(const TXmlPtrList&) = delete;
  TXmlPtrList& operator=(const TXmlPtrList&) = delete;
  ~TXmlPtrList() { clear(); }

  std::size_t size() const { return head_ ? head_->count : 0; }
  bool empty() const { return size() == 0; }
  T* operator[](std::size_t i) const { return items()[i]; }
  T* const* begin() const { return head_ ? items() : nullptr; }
  T* const* end() const { return head_ ? items() + head_->count : nullptr; }

  void push_back(T* p) {
    if (!head_ || head_->count == head_->capacity)
      head_ = xmlDetail::resizeList(head_, head_ ? head_->capacity * 2 : 2);
    items()[head_->count++] = p;
  }
  void reserve(std::size_t n) {
    if (n > size() && (!head_ || n > head_->capacity))
      head_ = xmlDetail::resizeList(head_, static_cast<std::uint32_t>(n));
  }
  // Gives back the room a long list grew into beyond its count.
  void shrink_to_fit() {
    if (head_ && head_->capacity > head_->count) head_ = xmlDetail::resizeList(head_, head_->count);
  }
  // Forgets the pointers (it does not delete what they point to) and gives the block back.
  void clear() {
    if (head_) xmlDetail::giveList(head_);
    head_ = nullptr;
  }
  void swap(TXmlPtrList& other) noexcept { std::swap(head_, other.head_); }

private:
  T** items() const { return reinterpret_cast<T**>(head_ + 1); }
  xmlDetail::TListHead* head_ = nullptr;
};

// The name of an element or an attribute. A document repeats a few names very many times, so
// each distinct name is held once, in a table shared by all threads, and a name is one
// pointer to it; a name that no node or attribute holds any more leaves the table. It reads
// like a const std::string (the empty name is held by no entry).
class TXmlName {
public:
  TXmlName() = default;
  explicit TXmlName(std::string_view text);
  explicit TXmlName(const std::string& text) : TXmlName(std::string_view(text)) {}
  explicit TXmlName(const char* text) : TXmlName(std::string_view(text ? text : "")) {}
  TXmlName(const TXmlName& other) noexcept : entry_(other.entry_) { hold(entry_); }
  TXmlName(TXmlName&& other) noexcept : entry_(other.entry_) { other.entry_ = nullptr; }
  ~TXmlName() { drop(entry_); }
  TXmlName& operator=(const TXmlName& other) noexcept {
    TXmlName copy(other);
    swap(copy);
    return *this;
  }
  TXmlName& operator=(TXmlName&& other) noexcept {
    swap(other);
    return *this;
  }
  TXmlName& operator=(const std::string& text) { return *this = TXmlName(text); }
  TXmlName& operator=(const char* text) { return *this = TXmlName(text); }
  void swap(TXmlName& other) noexcept { std::swap(entry_, other.entry_); }

  const std::string& str() const { return entry_ ? entry_->text : emptyText(); }
  operator const std::string&() const { return str(); }
  const char* c_str() const { return str().c_str(); }
  const char* data() const { return str().data(); }
  std::size_t size() const { return str().size(); }
  std::size_t length() const { return size(); }
  bool empty() const { return entry_ == nullptr; }

  // Equal names share their entry.
  friend bool operator==(const TXmlName& a, const TXmlName& b) { return a.entry_ == b.entry_; }
  friend bool operator==(const TXmlName& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const TXmlName& a, std::string_view b) { return std::string_view(a.str()) == b; }
  friend bool operator==(const TXmlName& a, const char* b) { return a.str() == (b ? b : ""); }
  friend std::ostream& operator<<(std::ostream& os, const TXmlName& name);

  // Distinct names in the table (for tests: it shrinks as names go).
  static std::size_t tableSize();

  struct TEntry {
    std::atomic<std::size_t> refs;
    const std::string text;
  };

private:
  static const std::string& emptyText();
  static void hold(TEntry* entry) noexcept;
  static void drop(TEntry* entry) noexcept;
  TEntry* entry_ = nullptr;
};

class TXmlAttr : public TPersist {
public:
  TXmlAttr(const std::string& name = std::string(), const std::string& value = std::string());
  TXmlAttr(const TXmlName& name, const std::string& value) : name(name), value(value) {}
  // Attributes come from a pool of their own (a document has many).
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size);
  void assign(TBase* source) override;
  void assignTo(TPersist* destination) override;
  ~TXmlAttr() override = default;
  TBase* clone() override;

  std::string asString() const;
  int asInt() const;
  double asDouble() const;
  bool asBool() const;
  void write(TStream* stream) const;

  TXmlName name;
  std::string value;
};

class TXmlAttrList : public TPersist {
public:
  TXmlAttrList() = default;
  TXmlAttrList(const TXmlAttrList& other);
  TXmlAttrList& operator=(const TXmlAttrList& other);
  void assign(TBase* source) override;
  void assignTo(TPersist* destination) override;
  ~TXmlAttrList() override;
  TBase* clone() override;

  // Takes ownership; a second attribute of the same name is refused (and deleted).
  void add(TXmlAttr* attribute);
  int indexOf(const std::string& name) const;
  TXmlAttr* operator[](const std::string& name) const;
  // The attribute at an index, in the order they were added (null outside the list).
  TXmlAttr* at(int index) const {
    return index >= 0 && index < count() ? items_[static_cast<size_t>(index)] : nullptr;
  }
  int count() const { return static_cast<int>(items_.size()); }
  void clear();
  void write(TStream* stream) const;
  void swap(TXmlAttrList& other) noexcept { items_.swap(other.items_); }

private:
  friend class TXmlTree;
  // Appends without looking for the name (the tree has looked already).
  void append(TXmlAttr* attribute) { items_.push_back(attribute); }
  TXmlPtrList<TXmlAttr> items_;
};

class TXmlTree;

// One element. Owns its children and its attributes.
class TXmlNode : public TPersist {
public:
  TXmlNode(const std::string& name = std::string(), const std::string& text = std::string());
  explicit TXmlNode(const TXmlName& name) : name(name) {}
  // Nodes come from a pool of their own (a document has many).
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size);
  TXmlNode(const TXmlNode&) = delete;
  TXmlNode& operator=(const TXmlNode&) = delete;
  void assign(TBase* source) override;
  void assignTo(TPersist* destination) override;
  ~TXmlNode() override;
  TBase* clone() override;
  virtual void write(TStream* stream, int indent);

  void add(TXmlNode* child);
  void clear();
  int count() const { return static_cast<int>(children.size()); }
  int indexOf(const std::string& name) const;
  TXmlNode* operator[](const std::string& name) const;
  TXmlNode* operator[](int index) const;
  TXmlNode* getParent() const { return parent; }

protected:
  friend class TXmlTree;
  // The element as text at the given indent, appended to out.
  virtual void writeText(std::string& out, int indent) const;
  TXmlNode* parent = nullptr;
  TXmlPtrList<TXmlNode> children;

public:
  TXmlName name;
  std::string text;
  TXmlAttrList attributes;
};

// The <?xml ...?> declaration; its attributes are the declaration's pseudo-attributes.
class TXmlProlog : public TXmlNode {
public:
  TXmlProlog() = default;
  void write(TStream* stream, int indent) override;

protected:
  void writeText(std::string& out, int indent) const override;
};

class TXmlComment : public TXmlNode {
public:
  explicit TXmlComment(const std::string& content = std::string());
  void write(TStream* stream, int indent) override;

protected:
  void writeText(std::string& out, int indent) const override;
};

// A whole document: the node named "root" whose children are the top-level nodes.
class TXmlTree : public TXmlNode, public TXmlEvent {
public:
  // Largest file loadFromFile reads, and most nodes plus attributes one load builds.
  static constexpr int kMaxFileSize = 64 * 1024 * 1024;
  static constexpr int kMaxItems = 1 << 20;

  TXmlTree();
  ~TXmlTree() override = default;

  void load(TStream* stream);
  void loadFromFile(const char* path);
  void loadFromFile(const std::string& path) { loadFromFile(path.c_str()); }
  // Parses a document held in memory.
  void loadText(const std::string& document);
  void write(TStream* stream, int indent) override;

  void startTag(const std::string& name) override;
  void endTag(const std::string& name) override;
  void prologStart() override;
  void prologEnd() override;
  void comment(const std::string& content) override;
  void text(const std::string& token) override;
  void attribute(const std::string& name, const std::string& value) override;

  // The node that receives the next events while loading.
  TXmlNode* current;
  // Most nodes plus attributes one load may build.
  int maxItems = kMaxItems;

protected:
  void writeText(std::string& out, int indent) const override;

private:
  void beginLoad();
  void endLoad();
  void countItem();
  // The name read for a tag or attribute, from the names this load has met (most documents
  // use a handful), so that the shared table is asked once per distinct name.
  const TXmlName& nameOf(const std::string& text);
  int items_ = 0;
  static constexpr std::size_t kRecentNames = 64;
  TXmlName recentNames_[kRecentNames];
  // The attribute names of the current node once it has many, so that a repeated name is
  // found without comparing it with every earlier one (an element of a hostile file may
  // bring hundreds of thousands).
  std::unordered_set<std::string_view> attrNames_;
  const TXmlNode* attrNamesOf_ = nullptr;
};

}  // namespace kw
