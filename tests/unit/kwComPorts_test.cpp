#include "link/kwComPorts.h"

#include <gtest/gtest.h>

#include "CapturedLog.h"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "vxPty.h"

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

namespace {
struct PortTree {
  fs::path root;
  PortTree() {
    std::string tmplText = vxtest::tempPattern("vxports");
    char* tmpl = tmplText.data();
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "dev/serial/by-id");
    for (const char* n : {"ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS0", "ttyS1", "ttyS2", "ttyprintk"})
      std::ofstream(root / "dev" / n).put('x');
    fs::create_symlink("../../ttyUSB10", root / "dev/serial/by-id/usb-Maker_Meter_0042-if00");
    // only ttyS1 has a UART behind it
    for (auto [n, type] : {std::pair{"ttyS0", "0"}, {"ttyS1", "4"}}) {
      fs::create_directories(root / "sys/class/tty" / n);
      std::ofstream(root / "sys/class/tty" / n / "type") << type << "\n";
    }
  }
  ~PortTree() { fs::remove_all(root); }
  std::string dev(const std::string& n) const { return (root / "dev" / n).string(); }
  verdanix::TPortRoots roots(const std::string& listed = "") const {
    return {listed, (root / "dev").string(), (root / "sys").string(), (root / "proc").string()};
  }
};
}  // namespace

TEST(ListPorts, ListedFirstThenByIdUsbAcmAndRealUarts) {
  PortTree tree;
  vxtest::Pty pty;
  Names expected = {pty.path(), tree.dev("serial/by-id/usb-Maker_Meter_0042-if00"), tree.dev("ttyUSB2"),
                    tree.dev("ttyACM0"), tree.dev("ttyS1")};
  // ttyUSB10 is reached through its by-id name and listed once; ttyS0 and ttyS2 have no UART.
  EXPECT_EQ(verdanix::listPorts(tree.roots(pty.path())), expected);
  // An empty entry in the colon list is ignored; a listed port is not repeated.
  expected[0] = tree.dev("ttyACM0");
  expected.erase(expected.begin() + 3);
  EXPECT_EQ(verdanix::listPorts(tree.roots(":" + tree.dev("ttyACM0") + "::")), expected);
}

TEST(ListPorts, PseudoTerminalsOnlyWhenListed) {
  PortTree tree;
  vxtest::Pty pty;
  fs::create_symlink(pty.path(), tree.root / "dev/ttyUSB7");  // a pty that poses as an adapter
  Names ports = verdanix::listPorts(tree.roots());
  EXPECT_EQ(std::count(ports.begin(), ports.end(), tree.dev("ttyUSB7")), 0);
  EXPECT_FALSE(verdanix::isPortAllowed(pty.path(), tree.roots()));
  EXPECT_FALSE(verdanix::isPortAllowed(tree.dev("ttyUSB7"), tree.roots()));
  EXPECT_FALSE(verdanix::isPortAllowed("/dev/tty", tree.roots()));
  EXPECT_TRUE(verdanix::isPortAllowed(pty.path(), tree.roots("/x:" + pty.path())));
  EXPECT_TRUE(verdanix::isPortAllowed(tree.dev("ttyUSB7"), tree.roots(pty.path())));
  EXPECT_TRUE(verdanix::isPortAllowed(tree.dev("ttyUSB2"), tree.roots()));
  EXPECT_TRUE(verdanix::isPortAllowed("COM1", tree.roots()));
}

// The kernel's consoles, as /proc/consoles and the sysfs console entry name them, are opened
// only when they are listed: also "COM2", the remembered name of /dev/ttyS1.
TEST(ListPorts, TheKernelsConsoleOnlyWhenListed) {
  struct Case {
    const char* what;
    const char* consoles;  // /proc/consoles, nullptr: no file
    const char* active;    // sys/class/tty/console/active, nullptr: no file
    bool console;          // ttyS1 is a console
  } cases[] = {
      {"no console files", nullptr, nullptr, false},
      {"proc names it", "ttyS1                -W- (EC  p a)    4:65\n", nullptr, true},
      {"proc names another", "tty0                 -WU (EC p  )    4:1\n", "tty0\n", false},
      {"sysfs names it", nullptr, "tty0 ttyS1\n", true},
      {"both name it", "ttyS1 -W- (E p a) 4:65\nttyUSB2 -W- (E p) 188:2\n", "ttyS1 ttyUSB2\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PortTree tree;
    fs::create_symlink("../../ttyS1", tree.root / "dev/serial/by-id/pci-serial-console");
    if (c.consoles) {
      fs::create_directories(tree.root / "proc");
      std::ofstream(tree.root / "proc/consoles") << c.consoles;
    }
    if (c.active) {
      fs::create_directories(tree.root / "sys/class/tty/console");
      std::ofstream(tree.root / "sys/class/tty/console/active") << c.active;
    }
    Names ports = verdanix::listPorts(tree.roots());
    bool listed = std::find(ports.begin(), ports.end(), tree.dev("serial/by-id/pci-serial-console")) != ports.end();
    EXPECT_EQ(listed, !c.console);
    EXPECT_EQ(std::count(ports.begin(), ports.end(), tree.dev("ttyS1")), 0);  // reached by its by-id name
    EXPECT_EQ(verdanix::isConsolePort(tree.dev("ttyS1"), tree.roots()), c.console);
    EXPECT_EQ(verdanix::isPortAllowed(tree.dev("ttyS1"), tree.roots()), !c.console);
    EXPECT_EQ(verdanix::isPortAllowed("COM2", tree.roots()), !c.console);
    EXPECT_EQ(verdanix::isPortAllowed("\\\\.\\COM2", tree.roots()), !c.console);
    // Listed, it is the user's choice.
    EXPECT_TRUE(verdanix::isPortAllowed(tree.dev("ttyS1"), tree.roots(tree.dev("ttyS1"))));
    Names withListed = verdanix::listPorts(tree.roots(tree.dev("ttyS1")));
    ASSERT_FALSE(withListed.empty());
    EXPECT_EQ(withListed[0], tree.dev("ttyS1"));
  }
}
