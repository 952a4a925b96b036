#include <gtest/gtest.h>
#include <unistd.h>

#include <malloc.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/kwStream.h"
#include "core/kwUtils.h"
#include "core/kwXml.h"
#include "core/kwXmlReader.h"

namespace {

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const kw::Exception& e) {
    return e.what();
  }
  return "";
}

// The tree's own text field (the tree's event handler of the same name hides it).
const std::string& nodeText(const kw::TXmlNode* n) { return n->text; }

TEST(XmlTree, DeclarationCommentAndElementBecomeThreeChildrenOfRoot) {
  kw::TXmlTree tree;
  tree.loadText("<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<doc a='1'><item n='x'/>body</doc>\n");
  EXPECT_EQ(tree.name, "root");
  EXPECT_EQ(nodeText(&tree), "");
  ASSERT_EQ(tree.count(), 3);

  kw::TXmlNode* prolog = tree[0];
  EXPECT_TRUE(prolog->is<kw::TXmlProlog>());
  EXPECT_EQ(prolog->name, "");
  EXPECT_EQ(prolog->attributes["version"]->asString(), "1.0");
  EXPECT_EQ(prolog->count(), 0);

  kw::TXmlNode* comment = tree[1];
  EXPECT_TRUE(comment->is<kw::TXmlComment>());
  EXPECT_EQ(comment->name, "");
  EXPECT_EQ(nodeText(comment), " made by hand ");

  kw::TXmlNode* doc = tree["doc"];
  EXPECT_EQ(doc, tree[2]);
  EXPECT_EQ(tree.indexOf("doc"), 2);
  EXPECT_EQ(tree.indexOf(""), 0);
  EXPECT_EQ(doc->getParent(), &tree);
  EXPECT_EQ(doc->attributes["a"]->asInt(), 1);
  EXPECT_EQ(nodeText(doc), "body");
  EXPECT_EQ((*doc)["item"]->attributes["n"]->value, "x");
  EXPECT_EQ((*doc)["item"]->getParent(), doc);
  EXPECT_EQ(tree.current, &tree);
}

TEST(XmlTree, LookupFailures) {
  kw::TXmlTree tree;
  tree.loadText("<doc a='1'><x/></doc>");
  kw::TXmlNode* doc = tree["doc"];
  EXPECT_EQ(errorOf([&] { (*doc)["missing"]; }), "TXMLNode::operator[] node: missing not exist");
  EXPECT_EQ(errorOf([&] { (*doc)[1]; }), "TXMLNode::operator[] index out of range");
  EXPECT_EQ(errorOf([&] { (*doc)[-1]; }), "TXMLNode::operator[] index out of range");
  EXPECT_EQ(errorOf([&] { doc->attributes["b"]; }), "TXmlAttrList::operator[] attr: b not exist");
  EXPECT_EQ(doc->attributes.indexOf("b"), -1);
  EXPECT_EQ(doc->attributes.indexOf("a"), 0);
  // names match exactly, letter case included
  EXPECT_EQ(tree.indexOf("DOC"), -1);
}

TEST(XmlTree, RepeatedAttributeFailsTheLoadAndKeepsWhatWasRead) {
  kw::TXmlTree tree;
  EXPECT_EQ(errorOf([&] { tree.loadText("<a><b x='1' x='2'/></a>"); }), "TXmlAttrList::add attr: x exist");
  ASSERT_EQ(tree.count(), 1);
  EXPECT_EQ(tree["a"]->count(), 1);
  EXPECT_EQ((*tree["a"])["b"]->attributes.count(), 1);

  kw::TXmlAttrList list;
  list.add(new kw::TXmlAttr("k", "v"));
  EXPECT_EQ(errorOf([&] { list.add(new kw::TXmlAttr("k", "w")); }), "TXmlAttrList::add attr: k exist");
  EXPECT_EQ(list.count(), 1);
  EXPECT_EQ(list["k"]->value, "v");
}

TEST(XmlTree, TextOfAnElementIsItsLastTextToken) {
  kw::TXmlTree tree;
  tree.loadText("<a>x<b/>y</a>");
  EXPECT_EQ(nodeText(tree["a"]), "y");
  tree.loadText("<a>\n  <b>  v  </b>\n</a>");
  EXPECT_EQ(nodeText(tree["a"]), "");
  EXPECT_EQ(nodeText((*tree["a"])["b"]), "v  ");
}

TEST(XmlTree, LoadingAgainReplacesTheDocument) {
  kw::TXmlTree tree;
  tree.loadText("<first/><!--c-->");
  tree.loadText("<second/>");
  ASSERT_EQ(tree.count(), 1);
  EXPECT_EQ(tree[0]->name, "second");
  // a failed load leaves the part read so far
  EXPECT_NE(errorOf([&] { tree.loadText("<third><x/><y>"); }), "");
  ASSERT_EQ(tree.count(), 1);
  EXPECT_EQ(tree["third"]->count(), 2);
}

TEST(XmlTree, StrayEndTagKeepsTheTreeCurrent) {
  kw::TXmlTree tree;
  tree.loadText("</x></y><a/>");
  ASSERT_EQ(tree.count(), 1);
  EXPECT_EQ(tree[0]->name, "a");
  EXPECT_EQ(tree.current, &tree);

  // events straight from a caller: closing more than was opened stays at the tree
  kw::TXmlTree t2;
  t2.prologEnd();
  t2.endTag("z");
  t2.startTag("a");
  EXPECT_EQ(t2.current, t2[0]);
  t2.endTag("a");
  t2.endTag("a");
  EXPECT_EQ(t2.current, &t2);
  t2.startTag("b");
  EXPECT_EQ(t2.count(), 2);
}

TEST(XmlAttr, Conversions) {
  struct Case {
    const char* value;
    bool b;
    int i;
    double d;
  };
  const Case cases[] = {
      {"yes", true, 0, 0.0},   {"YeS", true, 0, 0.0},       {"true", true, 0, 0.0},
      {"1", false, 1, 1.0},    {"12abc", false, 12, 12.0},  {"1,5", false, 1, 1.0},
      {" -7.25", false, -7, -7.25}, {"", false, 0, 0.0},    {"abc", false, 0, 0.0},
      {"+3e2", false, 3, 300.0}, {"99999999999", false, static_cast<int>(99999999999LL & 0xFFFFFFFF), 99999999999.0},
  };
  for (const auto& c : cases) {
    kw::TXmlAttr a("n", c.value);
    EXPECT_EQ(a.asBool(), c.b) << c.value;
    EXPECT_EQ(a.asInt(), c.i) << c.value;
    EXPECT_DOUBLE_EQ(a.asDouble(), c.d) << c.value;
    EXPECT_EQ(a.asString(), c.value);
  }
}

TEST(XmlNode, CloneIsADeepPlainCopy) {
  kw::TXmlComment comment(" note ");
  std::unique_ptr<kw::TBase> c(comment.clone());
  auto* plain = dynamic_cast<kw::TXmlNode*>(c.get());
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->is<kw::TXmlComment>());
  EXPECT_EQ(plain->name, "");
  EXPECT_EQ(nodeText(plain), " note ");

  kw::TXmlTree tree;
  tree.loadText("<?xml version='1.0'?><a k='v'><b>t</b><!--c--></a>");
  std::unique_ptr<kw::TBase> copy(tree.clone());
  auto* root = dynamic_cast<kw::TXmlNode*>(copy.get());
  ASSERT_NE(root, nullptr);
  EXPECT_FALSE(root->is<kw::TXmlTree>());
  EXPECT_EQ(root->name, "root");
  ASSERT_EQ(root->count(), 2);
  EXPECT_FALSE((*root)[0]->is<kw::TXmlProlog>());
  EXPECT_EQ((*root)[0]->attributes["version"]->value, "1.0");
  kw::TXmlNode* a = (*root)["a"];
  EXPECT_EQ(a->getParent(), root);
  EXPECT_EQ(a->attributes["k"]->value, "v");
  EXPECT_EQ(nodeText((*a)["b"]), "t");
  EXPECT_EQ((*a)["b"]->getParent(), a);
  // independent of the original
  a->attributes["k"]->value = "changed";
  EXPECT_EQ(tree["a"]->attributes["k"]->value, "v");
}

TEST(XmlNode, AssignCopiesAndSurvivesSelfAndDescendant) {
  kw::TXmlTree tree;
  tree.loadText("<a k='1'><b k='2'><c>deep</c></b>top</a>");
  kw::TXmlNode* a = tree["a"];

  kw::TXmlNode target("old", "old text");
  target.add(new kw::TXmlNode("gone"));
  target.assign(a);
  EXPECT_EQ(target.name, "a");
  EXPECT_EQ(nodeText(&target), "top");
  EXPECT_EQ(target.attributes["k"]->value, "1");
  ASSERT_EQ(target.count(), 1);
  EXPECT_EQ(nodeText((*target["b"])["c"]), "deep");
  EXPECT_EQ(target["b"]->getParent(), &target);

  a->assign(a);
  EXPECT_EQ(a->name, "a");
  EXPECT_EQ((*(*a)["b"])["c"]->getParent(), (*a)["b"]);

  // from its own child: the child's content moves up, the old children go
  a->assign((*a)["b"]);
  EXPECT_EQ(a->name, "b");
  EXPECT_EQ(a->attributes["k"]->value, "2");
  ASSERT_EQ(a->count(), 1);
  EXPECT_EQ(nodeText((*a)["c"]), "deep");
  EXPECT_EQ((*a)["c"]->getParent(), a);
  EXPECT_EQ(a->getParent(), &tree);

  kw::TXmlAttr attr("x", "y");
  EXPECT_EQ(errorOf([&] { target.assign(&attr); }), "TBase::as() -> TXmlAttr");
  EXPECT_EQ(target.name, "a");
  EXPECT_EQ(errorOf([&] { attr.assign(&target); }), "TBase::as() -> TXmlNode");

  kw::TXmlAttrList list;
  list.add(new kw::TXmlAttr("p", "q"));
  list.assign(&list);
  EXPECT_EQ(list["p"]->value, "q");
  list.assign(&target.attributes);
  EXPECT_EQ(list.count(), 1);
  EXPECT_EQ(list["k"]->value, "1");
  kw::TXmlAttr other("m", "n");
  other.assignTo(&attr);
  EXPECT_EQ(attr.name, "m");
  EXPECT_EQ(attr.value, "n");
}

TEST(XmlTree, TooManyNodesStopsTheLoad) {
  kw::TXmlTree tree;
  tree.maxItems = 5;
  EXPECT_NO_THROW(tree.loadText("<a x='1'><b/><c/><!--d--></a>"));
  EXPECT_EQ(errorOf([&] { tree.loadText("<a x='1' y='2'><b/><c/><!--d--></a>"); }),
            "TXmlTree::load -> too many nodes");
}

TEST(XmlTree, DeepestAcceptedTreeCopiesWritesAndGoes) {
  const int depth = kw::TXmlReader::kMaxDepth;
  std::string doc;
  for (int i = 0; i < depth; ++i) doc += "<a k='v'>";
  for (int i = 0; i < depth; ++i) doc += "</a>";
  kw::TXmlTree tree;
  tree.loadText(doc);
  std::unique_ptr<kw::TBase> copy(tree.clone());
  kw::TXmlTree other;
  other.assign(copy.get());
  int levels = 0;
  for (kw::TXmlNode* n = &other; n->count() > 0; n = (*n)[0]) ++levels;
  EXPECT_EQ(levels, depth);
  kw::TMStream out(0);
  other.write(&out, 0);
  EXPECT_GT(out.size(), depth * 2 * 2);

  EXPECT_EQ(errorOf([&] { tree.loadText("<a>" + doc + "</a>"); }), "TXmlReader::parseTag --> elements nested too deep");
}

TEST(XmlTree, MissingFileFailsLikeTheFileStream) {
  kw::TXmlTree tree;
  EXPECT_EQ(errorOf([&] { tree.loadFromFile("/nonexistent/dir/protocols.xml"); }),
            "TFStream::open -> Cannot open file '/nonexistent/dir/protocols.xml'");
}

TEST(XmlTree, LoadsAFile) {
  std::string path = std::string(VX_BINARY_DIR) + "/kwXml_test_load." + std::to_string(::getpid()) + ".xml";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?>\r\n<P><E name='n'/></P>\r\n", f);
  std::fclose(f);
  kw::TXmlTree tree;
  tree.loadFromFile(path);
  ASSERT_EQ(tree.count(), 2);
  EXPECT_EQ((*tree["P"])["E"]->attributes["name"]->value, "n");
  std::remove(path.c_str());
}

std::string written(kw::TXmlNode& node, int indent) {
  kw::TMStream s(0);
  node.write(&s, indent);
  return std::string(reinterpret_cast<const char*>(s.buffer()), static_cast<size_t>(s.size()));
}

TEST(XmlTree, WritesItselfBackAsText) {
  kw::TXmlTree tree;
  tree.loadText("<?xml version='1.0'?><!-- c --><a k='v'><b/><c x='1' y='2'>t</c>tail</a>");
  EXPECT_EQ(written(tree, 0),
            "<?xml version=\"1.0\"?>\n"
            "<!-- c -->\n"
            "<a k=\"v\">\n"
            "  <b/>\n"
            "  <c x=\"1\" y=\"2\">t</c>\n"
            "  tail\n"
            "</a>\n");
  EXPECT_EQ(written(*tree["a"], 1), " <a k=\"v\">\n   <b/>\n   <c x=\"1\" y=\"2\">t</c>\n   tail\n </a>\n");

  // what it writes reads back to the same elements and attributes
  kw::TXmlTree again;
  again.loadText(written(tree, 0));
  ASSERT_EQ(again.count(), 3);
  EXPECT_EQ(again[0]->attributes["version"]->value, "1.0");
  EXPECT_EQ(nodeText(again[1]), " c ");
  EXPECT_EQ(again["a"]->count(), 2);
  EXPECT_EQ((*again["a"])["c"]->attributes["y"]->value, "2");
}

TEST(XmlTree, LoadsFromAStreamAndRefusesOversizedFiles) {
  const std::string doc = "<gpx><trk><trkseg><trkpt lat='1' lon='2'/></trkseg></trk></gpx>";
  kw::TMStream s(0);
  s.write(doc.data(), static_cast<int>(doc.size()));
  s.seek(0, 0);
  kw::TXmlTree tree;
  tree.load(&s);
  EXPECT_EQ((*(*(*tree["gpx"])["trk"])["trkseg"])["trkpt"]->attributes["lon"]->asDouble(), 2.0);

  // a sparse file just over the limit is refused before anything is read
  const std::string path = std::string(VX_BINARY_DIR) + "/kwXml_test_huge." + std::to_string(::getpid()) + ".xml";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fseek(f, kw::TXmlTree::kMaxFileSize, SEEK_SET);
  std::fputc('x', f);
  std::fclose(f);
  EXPECT_EQ(errorOf([&] { tree.loadFromFile(path); }), "TXmlTree::loadFromFile -> file too large '" + path + "'");
  std::remove(path.c_str());
}

}  // namespace

namespace {

// Nodes and attributes share pools across trees: trees loaded, copied into one another and
// dropped in any order keep every node's own content, also for nodes made by hand, and a
// big document whose slots fill several blocks reads back whole.
TEST(XmlTree, PooledNodesOfManyTreesComeAndGoInAnyOrder) {
  std::string big = "<gpx>";
  for (int i = 0; i < 30000; ++i)
    big += "<trkpt lat='" + std::to_string(i) + "' lon='-" + std::to_string(i) + "'><time>t" +
           std::to_string(i) + " of a long enough text</time></trkpt>";
  big += "</gpx>";
  auto first = std::make_unique<kw::TXmlTree>();
  auto second = std::make_unique<kw::TXmlTree>();
  first->loadText(big);
  second->loadText("<doc><a x='1'/><b y='2'>text</b></doc>");
  auto* own = new kw::TXmlNode("own", "by hand");
  own->attributes.add(new kw::TXmlAttr("k", "v"));
  (*second)["doc"]->add(own);
  std::unique_ptr<kw::TBase> copy((*first)["gpx"]->clone());
  first.reset();  // the copy and the other tree stay whole
  auto* gpx = dynamic_cast<kw::TXmlNode*>(copy.get());
  ASSERT_NE(gpx, nullptr);
  ASSERT_EQ(gpx->count(), 30000);
  for (int i : {0, 1, 12345, 29999}) {
    kw::TXmlNode* pt = (*gpx)[i];
    EXPECT_EQ(pt->attributes["lat"]->asInt(), i);
    EXPECT_EQ(pt->attributes["lon"]->asInt(), -i);
    EXPECT_EQ(nodeText((*pt)["time"]), "t" + std::to_string(i) + " of a long enough text");
  }
  second->loadText(big);  // the old nodes go, the new ones reuse their slots
  ASSERT_EQ((*(*second)["gpx"]).count(), 30000);
  copy.reset();
  EXPECT_EQ((*(*(*second)["gpx"])[29999])["time"]->getParent(), (*(*second)["gpx"])[29999]);
  second.reset();
  kw::TXmlTree last;
  last.loadText("<doc><a x='1'/></doc>");
  EXPECT_EQ((*(*last["doc"])["a"]).attributes["x"]->value, "1");
}

// Children and attributes keep document order and their lookups at every list size: empty,
// the short sizes pooled lists take, and long lists; copies, assignment and children added
// by hand after the load keep them too.
TEST(XmlTree, ChildAndAttributeListsKeepOrderAtEverySize) {
  for (int n : {0, 1, 2, 3, 4, 5, 63, 64, 65, 129, 1000}) {
    SCOPED_TRACE(n);
    std::string doc = "<e";
    for (int i = 0; i < n; ++i) doc += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
    doc += ">";
    for (int i = 0; i < n; ++i) doc += "<c" + std::to_string(i) + " i='" + std::to_string(i) + "'/>";
    doc += "</e>";
    kw::TXmlTree tree;
    tree.loadText(doc);
    kw::TXmlNode* e = tree["e"];
    std::unique_ptr<kw::TBase> cloned(e->clone());
    kw::TXmlNode assigned("x");
    assigned.assign(e);
    for (kw::TXmlNode* node : {e, dynamic_cast<kw::TXmlNode*>(cloned.get()), &assigned}) {
      ASSERT_EQ(node->count(), n);
      ASSERT_EQ(node->attributes.count(), n);
      for (int i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        ASSERT_EQ((*node)[i]->name, "c" + k);
        ASSERT_EQ((*node)[i]->getParent(), node);
        ASSERT_EQ(node->indexOf("c" + k), i);
        ASSERT_EQ(node->attributes.at(i)->name, "a" + k);
        ASSERT_EQ(node->attributes.indexOf("a" + k), i);
        ASSERT_EQ(node->attributes["a" + k]->asInt(), i);
      }
      EXPECT_EQ(node->attributes.at(n), nullptr);
      EXPECT_EQ(errorOf([&] { (*node)[n]; }), "TXMLNode::operator[] index out of range");
    }
    e->add(new kw::TXmlNode("late", "t"));
    e->attributes.add(new kw::TXmlAttr("late", "v"));
    ASSERT_EQ(e->count(), n + 1);
    EXPECT_EQ((*e)[n]->name, "late");
    EXPECT_EQ(e->attributes.at(n)->value, "v");
    if (n > 0) {
      EXPECT_EQ((*e)[n - 1]->name, "c" + std::to_string(n - 1));
    }
    kw::TXmlAttrList copy(e->attributes);
    ASSERT_EQ(copy.count(), n + 1);
    EXPECT_EQ(copy.indexOf("late"), n);
    e->clear();
    EXPECT_EQ(e->count(), 0);
    EXPECT_EQ(e->indexOf("late"), -1);
  }
}

// An element of a hostile file may bring a huge number of attributes: each new name is
// still checked against all the earlier ones (without comparing it with each), so the load
// stays quick and a repeat far down the list is still refused.
TEST(XmlTree, ElementWithVeryManyAttributesLoadsAndRefusesARepeat) {
  const int n = 100000;
  std::string tag = "<e";
  for (int i = 0; i < n; ++i) tag += " a" + std::to_string(i) + "=''";
  kw::TXmlTree tree;
  tree.loadText(tag + "/>");
  ASSERT_EQ(tree["e"]->attributes.count(), n);
  EXPECT_EQ(tree["e"]->attributes.indexOf("a" + std::to_string(n - 1)), n - 1);
  for (int repeated : {0, 16, n - 1}) {
    SCOPED_TRACE(repeated);
    EXPECT_EQ(errorOf([&] { tree.loadText(tag + " a" + std::to_string(repeated) + "='x'/>"); }),
              "TXmlAttrList::add attr: a" + std::to_string(repeated) + " exist");
    ASSERT_EQ(tree["e"]->attributes.count(), n);
  }
  // the set of names belongs to one element only
  tree.loadText("<r>" + tag + "/>" + tag + "/></r>");
  EXPECT_EQ((*tree["r"])[1]->attributes.count(), n);
}

// Loading and dropping the same big file again and again takes the same memory each time:
// the blocks the pools give back are taken again, the heap does not grow (also once the
// freed file buffer has moved malloc's own limits), and no block stays mapped once the last
// tree is gone.
TEST(XmlTree, RepeatedLoadsTakeTheSameMemory) {
  std::string big = "<gpx>";
  for (int i = 0; i < 40000; ++i)
    big += "<trkpt lat='" + std::to_string(i) + "' lon='-" + std::to_string(i) + "'><ele>1</ele><time>2010-08-06T" +
           std::to_string(i % 24) + ":00:00Z</time></trkpt>";
  // a long comment makes the file as big as a long track's (its buffer moves malloc's limits)
  big += "<!--" + std::string(8 << 20, 'c') + "--></gpx>";
  const std::string path = std::string(VX_BINARY_DIR) + "/kwXml_test_repeated." + std::to_string(::getpid()) + ".gpx";
  {
    kw::TFStream out(path, "w");
    out.write(big.data(), static_cast<int>(big.size()));
  }
  auto system = [] {
    struct mallinfo2 m = mallinfo2();
    return static_cast<long long>(m.arena + m.hblkhd + kw::xmlMappedBytes());
  };
  long long loaded[5] = {}, dropped[5] = {};
  for (int round = 0; round < 5; ++round) {
    auto tree = std::make_unique<kw::TXmlTree>();
    tree->loadFromFile(path);
    ASSERT_EQ((*tree)["gpx"]->count(), 40001);
    loaded[round] = system();
    tree.reset();
    dropped[round] = system();
    EXPECT_EQ(kw::xmlMappedBytes(), 0u);
  }
  std::remove(path.c_str());
  const long long slack = 2 * 1024 * 1024;
  for (int round = 2; round < 5; ++round) {
    EXPECT_LE(loaded[round], loaded[1] + slack) << round;
    EXPECT_LE(dropped[round], dropped[1] + slack) << round;
  }
}

}  // namespace

namespace {

// A name reads like the string it holds, and nodes that share a name share one entry: giving
// one of them a new name leaves the others as they were.
TEST(XmlName, ReadsLikeItsStringAndRenamingOneLeavesTheOthers) {
  struct Case {
    const char* text;
    std::size_t size;
  };
  for (const Case& c : {Case{"", 0}, Case{"trkpt", 5}, Case{"a-b.c:d_e", 9}}) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    const kw::TXmlName name(text);
    const std::string& asString = name;
    EXPECT_EQ(asString, text);
    EXPECT_TRUE(name == text);
    EXPECT_TRUE(name == c.text);
    EXPECT_TRUE(name == std::string_view(text));
    EXPECT_FALSE(name != text);
    EXPECT_TRUE(name != text + "x");
    EXPECT_TRUE(name != "other");
    EXPECT_STREQ(name.c_str(), c.text);
    EXPECT_EQ(name.size(), c.size);
    EXPECT_EQ(name.empty(), c.size == 0);
    EXPECT_TRUE(name == kw::TXmlName(c.text));
  }
  // a name is any bytes, a zero byte included
  const std::string withZero("a\0b", 3);
  EXPECT_EQ(kw::TXmlName(withZero).size(), 3u);
  EXPECT_FALSE(kw::TXmlName(withZero) == kw::TXmlName("a"));

  kw::TXmlTree tree;
  tree.loadText("<r><p k='1'/><p k='2'/></r>");
  kw::TXmlNode* first = (*tree["r"])[0];
  kw::TXmlNode* second = (*tree["r"])[1];
  first->name = std::string("q");
  first->attributes.at(0)->name = "j";
  EXPECT_EQ(first->name, "q");
  EXPECT_EQ(second->name, "p");
  EXPECT_EQ(first->attributes["j"]->value, "1");
  EXPECT_EQ(second->attributes["k"]->value, "2");
  EXPECT_EQ(tree["r"]->indexOf("p"), 1);
  kw::TXmlName moved(std::move(first->name));
  EXPECT_EQ(moved, "q");
  EXPECT_TRUE(first->name.empty());
}

std::string manyNames(const std::string& prefix, int n) {
  std::string doc = "<r>";
  for (int i = 0; i < n; ++i) doc += "<" + prefix + std::to_string(i) + " " + prefix + "a" + std::to_string(i) + "='v'/>";
  return doc;
}

// A hostile file may bring ever new names: the table keeps a name only while a node or an
// attribute holds it, so the names go with their tree, with a load that fails half way and
// with the last copy of a node.
TEST(XmlName, NamesLeaveTheSharedTableWithTheirLastHolder) {
  const std::size_t before = kw::TXmlName::tableSize();
  const int n = 5000;
  auto tree = std::make_unique<kw::TXmlTree>();
  tree->loadText(manyNames("e", n) + "</r>");
  EXPECT_GE(kw::TXmlName::tableSize(), before + 2 * n);
  std::unique_ptr<kw::TBase> copy((*tree)["r"]->clone());
  tree.reset();
  auto* r = dynamic_cast<kw::TXmlNode*>(copy.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ((*r)[n - 1]->name, "e" + std::to_string(n - 1));
  EXPECT_EQ((*r)[n - 1]->attributes.at(0)->name, "ea" + std::to_string(n - 1));
  copy.reset();
  EXPECT_EQ(kw::TXmlName::tableSize(), before);

  // a load stopped by a repeated attribute, and one stopped by the item bound
  kw::TXmlTree failed;
  const std::size_t withTree = kw::TXmlName::tableSize();  // the tree's own name
  EXPECT_NE(errorOf([&] { failed.loadText(manyNames("f", n) + "<x y='1' y='2'/></r>"); }), "");
  failed.maxItems = n;
  EXPECT_EQ(errorOf([&] { failed.loadText(manyNames("g", n) + "</r>"); }), "TXmlTree::load -> too many nodes");
  failed.clear();
  EXPECT_EQ(kw::TXmlName::tableSize(), withTree);
}

// Trees are loaded, copied and dropped on several threads at once, sharing some names and
// each bringing its own: every tree keeps its own names and the table ends as it began.
TEST(XmlName, ThreadsShareAndDropNamesSafely) {
  const std::size_t before = kw::TXmlName::tableSize();
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &wrong] {
      const std::string own = "t" + std::to_string(t);
      for (int round = 0; round < 200; ++round) {
        kw::TXmlTree tree;
        tree.loadText("<trkpt lat='1' " + own + "='2'><ele>3</ele><" + own + "/><n" + std::to_string(round) + "/></trkpt>");
        std::unique_ptr<kw::TBase> copy(tree["trkpt"]->clone());
        auto* pt = dynamic_cast<kw::TXmlNode*>(copy.get());
        tree.clear();
        if (!pt || pt->name != "trkpt" || (*pt)[0]->name != "ele" || (*pt)[1]->name != own ||
            (*pt)[2]->name != "n" + std::to_string(round) || pt->attributes.at(1)->name != own)
          ++wrong[static_cast<size_t>(t)];
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_EQ(kw::TXmlName::tableSize(), before);
}

}  // namespace
