#include "storage/digest.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "storage/storage.h"
#include "support/temp_dir.h"

namespace kelvaro::storage {
namespace {

using test::TempDir;
using test::WriteFile;

// The digest is what two nodes of a pair compare, possibly of different builds: its bytes are fixed.
// The expected values are sha256sum of "storage.data\n<subscriptions>\ntemplates.conf\n<templates>\n".
TEST(DataDigest, IsTheSha256OfBothFilesWithTheirNamesAndAMissingFileCountsAsEmpty) {
  TempDir dir;
  const Storage storage(dir.Path());
  EXPECT_EQ("2bd15f9648fefcf7506f7579f5eaa29d088f3de8e06bf6baa03b1929362c9226", DataDigest(storage));
  WriteFile(dir / "storage.data", "[1]");
  WriteFile(dir / "templates.conf", "[2]");
  EXPECT_EQ("4b14db8e322ddf4231399f7a80dc7577b80074ab1e9c43fd4317c888a8688ede", DataDigest(storage));

  // The same bytes in the other file are other data.
  WriteFile(dir / "storage.data", "[2]");
  WriteFile(dir / "templates.conf", "[1]");
  EXPECT_NE("4b14db8e322ddf4231399f7a80dc7577b80074ab1e9c43fd4317c888a8688ede", DataDigest(storage));
  // Only the two data files count.
  const std::string before = DataDigest(storage);
  WriteFile(dir / "settings.toml", "PORT = 1");
  EXPECT_EQ(before, DataDigest(storage));
}

}  // namespace
}  // namespace kelvaro::storage
