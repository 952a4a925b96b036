/*
 * Checks that TMountedDrives::parse reads mount-table text into drives with a root and a type, and
 * that the name lookups find directory entries and paths while ignoring letter case.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "CapturedLog.h"
#include "vxDrives.h"

namespace {

TEST(MountedDrives, BlockDevicesOnlyInListedOrder) {
  const char* mounts =
      "proc /proc proc rw 0 0\n"
      "/dev/sda1 / ext4 rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sdb1 /media/user/GPS\\040LOG vfat rw 0 0\n"
      "/dev/loop0 /snap/core squashfs ro 0 0\n"
      "/dev/sr0 /media/cdrom iso9660 ro 0 0\n"
      "garbage\n";
  // Only /dev entries survive, and the loop device is dropped as well, so three remain in the
  // order listed; the malformed last line is skipped without failing.
  auto drives = vx::TMountedDrives::parse(mounts);
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0].root, "/");
  EXPECT_EQ(drives[0].type, vx::TDriveType::Fixed);
  // The octal escape \040 becomes a space, and the root ends with a slash.
  EXPECT_EQ(drives[1].root, "/media/user/GPS LOG/");
  EXPECT_EQ(drives[1].type, vx::TDriveType::Removable);
  EXPECT_EQ(drives[2].type, vx::TDriveType::CdRom);
}

TEST(DriveFiles, NamesMatchIgnoringCaseAndFirstSortedSuffixWins) {
  vxtest::TempFolder dir;
  for (const char* n : {"b.evr", "A.EVR", "GPSLOG.DAT"}) std::ofstream(dir.file(n)) << "x";
  EXPECT_EQ(vx::findEntryNoCase(dir.path(), "gpslog.dat"), "GPSLOG.DAT");
  // Both .EVR and .evr files match the suffix; A.EVR is returned because it is the first in sorted
  // order.
  EXPECT_EQ(vx::findFirstWithSuffix(dir.path(), ".EVR"), "A.EVR");
  EXPECT_EQ(vx::findFirstWithSuffix(dir.path(), ".gpx"), "");
  std::string gpx = dir.path() + "/GARMIN/gpx/Current";
  ASSERT_EQ(system(("mkdir -p '" + gpx + "'").c_str()), 0);
  std::ofstream(gpx + "/CURRENT.GPX") << "x";
  // Each path component is matched ignoring case, and the real on-disk names are returned; the
  // base path may end with a slash or not.
  EXPECT_EQ(vx::resolveNoCase(dir.path() + "/", "Garmin/GPX/Current/Current.gpx"),
            dir.path() + "/GARMIN/gpx/Current/CURRENT.GPX");
  EXPECT_EQ(vx::resolveNoCase(dir.path(), "Garmin/GPX/Missing.gpx"), "");
}

}  // namespace
