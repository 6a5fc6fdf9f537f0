// Copy, move and delete of a manifest with its frame files: whole sets or nothing, and
// never a file outside the manifest's folder.
#include "jsonfile/JsonFileDevice.h"

#include "support/FileText.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

using nlohmann::json;
namespace fs = std::filesystem;

using vxqtest::readText;
using vxqtest::writeText;

namespace {

// A manifest "src/set.json" naming two frames of two files each, one of them in a subfolder;
// the frame files hold their own names. A second folder "dst" (with "sub") is the target.
struct SetFixture {
    vxqtest::TempDir dir;
    std::string src = dir.file("src");
    std::string dst = dir.file("dst");
    std::vector<std::string> names{"f1_c1.tif", "f1_c2.tif", "sub/f2_c1.tif", "f2_c2.tif"};

    SetFixture()
    {
        fs::create_directories(src + "/sub");
        fs::create_directories(dst + "/sub");
        writeManifest(src + "/set.json", names);
        for (const auto& name : names)
            writeText(src + "/" + name, "pixels of " + name);
    }

    static void writeManifest(const std::string& path, const std::vector<std::string>& files)
    {
        json frames = json::array();
        for (std::size_t i = 0; i + 1 < files.size(); i += 2)
            frames.push_back({{"files", {files[i], files[i + 1]}}});
        writeText(path, json{{"attributes", {{"sequenceCount", 2}}}, {"frames", frames}}.dump());
    }

    std::size_t filesUnder(const std::string& folder) const
    {
        std::size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            count += entry.is_regular_file() ? 1 : 0;
        return count;
    }
};

} // namespace

TEST(JsonFileSet, CopyTakesTheFramesAlongAndRespectsOverwrite)
{
    SetFixture set;
    Kiv::JsonFileDevice files;
    ASSERT_TRUE(files.copyFile(set.src + "/set.json", set.dst + "/copy.json", false));
    for (const auto& name : set.names)
        EXPECT_EQ(readText(set.dst + "/" + name), "pixels of " + name);
    EXPECT_EQ(readText(set.dst + "/copy.json"), readText(set.src + "/set.json"));
    EXPECT_EQ(set.filesUnder(set.src), 5u);

    // An existing target manifest or frame file is kept without overwrite; nothing else is copied.
    writeText(set.dst + "/f1_c2.tif", "theirs");
    fs::remove(set.dst + "/f1_c1.tif");
    EXPECT_FALSE(files.copyFile(set.src + "/set.json", set.dst + "/other.json", false));
    EXPECT_EQ(readText(set.dst + "/f1_c2.tif"), "theirs");
    EXPECT_FALSE(fs::exists(set.dst + "/f1_c1.tif"));
    EXPECT_FALSE(fs::exists(set.dst + "/other.json"));
    EXPECT_FALSE(files.copyFile(set.src + "/set.json", set.dst + "/copy.json", false));

    ASSERT_TRUE(files.copyFile(set.src + "/set.json", set.dst + "/copy.json", true));
    EXPECT_EQ(readText(set.dst + "/f1_c2.tif"), "pixels of f1_c2.tif");
    EXPECT_TRUE(fs::exists(set.dst + "/f1_c1.tif"));

    // Onto itself: refused whatever overwrite says, and the set is intact.
    EXPECT_FALSE(files.copyFile(set.src + "/set.json", set.src + "/set.json", true));
    EXPECT_EQ(readText(set.src + "/f1_c1.tif"), "pixels of f1_c1.tif");
}

TEST(JsonFileSet, MissingPiecesLeaveEverythingAsItWas)
{
    SetFixture set;
    Kiv::JsonFileDevice files;
    EXPECT_FALSE(files.copyFile(set.src + "/none.json", set.dst + "/copy.json", true));
    EXPECT_FALSE(files.moveFile(set.src + "/none.json", set.dst + "/moved.json"));

    fs::remove(set.src + "/f2_c2.tif");
    EXPECT_FALSE(files.copyFile(set.src + "/set.json", set.dst + "/copy.json", true));
    EXPECT_FALSE(files.moveFile(set.src + "/set.json", set.dst + "/moved.json"));
    EXPECT_EQ(set.filesUnder(set.dst), 0u);
    EXPECT_EQ(set.filesUnder(set.src), 4u);

    // A target folder that does not exist.
    writeText(set.src + "/f2_c2.tif", "back");
    fs::remove_all(set.dst + "/sub");
    EXPECT_FALSE(files.moveFile(set.src + "/set.json", set.dst + "/moved.json"));
    EXPECT_EQ(set.filesUnder(set.src), 5u);
    EXPECT_EQ(set.filesUnder(set.dst), 0u);
}

TEST(JsonFileSet, MoveAndDeleteTakeTheWholeSet)
{
    SetFixture set;
    Kiv::JsonFileDevice files;
    // A manifest may name a file twice; it is moved once.
    SetFixture::writeManifest(set.src + "/set.json", {"f1_c1.tif", "f1_c2.tif", "f1_c1.tif", "sub/f2_c1.tif"});
    ASSERT_TRUE(files.moveFile(set.src + "/set.json", set.dst + "/moved.json"));
    EXPECT_EQ(readText(set.dst + "/sub/f2_c1.tif"), "pixels of sub/f2_c1.tif");
    EXPECT_TRUE(fs::exists(set.dst + "/moved.json"));
    EXPECT_FALSE(fs::exists(set.src + "/set.json"));
    EXPECT_EQ(set.filesUnder(set.src), 1u); // f2_c2.tif was not part of the set

    // A target that exists is not replaced by a move.
    SetFixture::writeManifest(set.src + "/again.json", {"f2_c2.tif", "f1_c1.tif"});
    writeText(set.src + "/f1_c1.tif", "new");
    EXPECT_FALSE(files.moveFile(set.src + "/again.json", set.dst + "/again.json"));
    EXPECT_EQ(readText(set.dst + "/f1_c1.tif"), "pixels of f1_c1.tif");
    EXPECT_TRUE(fs::exists(set.src + "/f2_c2.tif"));

    // Delete: frames then manifest; a frame already gone is no error.
    fs::remove(set.dst + "/f1_c2.tif");
    ASSERT_TRUE(files.deleteFile(set.dst + "/moved.json"));
    EXPECT_EQ(set.filesUnder(set.dst), 0u);
    EXPECT_TRUE(files.deleteFile(set.dst + "/moved.json")); // nothing left: no error either
}

TEST(JsonFileSet, FrameNamesOutsideTheFolderTouchNothing)
{
    SetFixture set;
    Kiv::JsonFileDevice files;
    const std::string outside = set.dir.file("outside.tif");
    writeText(outside, "not part of any set");
    for (const std::string& name : {std::string("../outside.tif"), outside, std::string("sub/../../outside.tif")}) {
        SetFixture::writeManifest(set.src + "/evil.json", {"f1_c1.tif", name});
        EXPECT_THROW(files.deleteFile(set.src + "/evil.json"), std::runtime_error) << name;
        EXPECT_THROW(files.copyFile(set.src + "/evil.json", set.dst + "/evil.json", true), std::runtime_error) << name;
        EXPECT_THROW(files.moveFile(set.src + "/evil.json", set.dst + "/evil.json"), std::runtime_error) << name;
        EXPECT_EQ(readText(outside), "not part of any set");
        EXPECT_TRUE(fs::exists(set.src + "/f1_c1.tif"));
        EXPECT_TRUE(fs::exists(set.src + "/evil.json"));
        EXPECT_EQ(set.filesUnder(set.dst), 0u);
    }
    // The same for a copy whose target would land outside the target folder.
    writeText(set.dir.file("dst/../victim.tif"), "keep");
    SetFixture::writeManifest(set.src + "/evil.json", {"f1_c1.tif", "../victim.tif"});
    EXPECT_THROW(files.copyFile(set.src + "/evil.json", set.dst + "/evil.json", true), std::runtime_error);
    EXPECT_EQ(readText(set.dir.file("victim.tif")), "keep");

    // A manifest that does not parse is the JSON library's error.
    writeText(set.src + "/broken.json", "{\"frames\": [");
    EXPECT_THROW(files.deleteFile(set.src + "/broken.json"), json::parse_error);
    EXPECT_TRUE(fs::exists(set.src + "/broken.json"));
}
