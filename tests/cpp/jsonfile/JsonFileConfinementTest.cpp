// Reading and writing frames through a manifest laid out by an attacker: every frame file
// outside the manifest's folder, or not a regular file, is refused with its name and the
// reason, and nothing outside is read, written, renamed or deleted.
#include "jsonfile/JsonFileDevice.h"

#include "jsonfile/FrameFileName.h"
#include "support/HostileLayouts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::JsonFileDevice;

namespace {

constexpr Kiv::IoImageFileDevice::OpenOptions kOptions = 3;

// The frame's file is refused, whether at the look-up or when the frame opens.
void expectRefused(const std::function<void()>& use, const std::string& name, const char* reason)
{
    // Only std::runtime_error counts as a refusal; an exception of another type leaves this
    // function and fails the test.
    try {
        use();
        ADD_FAILURE() << "frame file accepted: " << Kiv::printableFrameFileName(name);
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        // The message must show the name in its printable form, in quotes and directly followed by
        // the word refused, so control characters in a hostile name do not reach the text raw.
        EXPECT_NE(message.find("\"" + Kiv::printableFrameFileName(name) + "\" refused"), std::string::npos) << message;
        EXPECT_NE(message.find(reason), std::string::npos) << message;
    }
}

// Passes through look-up, open and one plane of pixels, so a refusal at any of these steps reaches
// the caller as an exception. If open merely returns false, this returns quietly and expectRefused
// reports the file as accepted.
void openFrame(JsonFileDevice& device, std::uint32_t index, IoImageDataDevice::OpenMode mode)
{
    auto frame = device.imageData(index);
    if (frame->open(mode)) {
        std::vector<unsigned char> pixels(4);
        if (mode == IoImageDataDevice::Write)
            frame->writeCurrentPlane(pixels.data(), 2);
        else
            frame->readCurrentPlane(pixels.data(), 2);
        frame->close();
    }
}

} // namespace

TEST(JsonFileConfinement, HostileFramesAreRefusedForReadingAndWriting)
{
    for (const vxqtest::HostileLayout& layout : vxqtest::hostileLayouts()) {
        if (layout.targetSide)
            continue;
        SCOPED_TRACE(layout.label);
        // One set on disk serves both modes, so the writing pass runs on what the reading pass
        // left behind.
        vxqtest::HostileSet set(layout);
        const auto names = set.frameNames();
        for (const IoDevice::OpenMode mode : {IoDevice::Read, IoDevice::Read | IoDevice::Update}) {
            JsonFileDevice device(set.manifest());
            ASSERT_TRUE(device.open(mode, kOptions, nullptr));
            // A device opened for updating is tried with frames opened for writing, so both
            // directions meet the same refusal.
            const auto frameMode = mode == IoDevice::Read ? IoImageDataDevice::Read : IoImageDataDevice::Write;
            // Frame i is matched with names[i], so the names must come in the manifest's frame
            // order.
            for (std::uint32_t i = 0; i < names.size(); ++i)
                expectRefused([&] { openFrame(device, i, frameMode); }, names[i], layout.reason);
            // The device is closed before the check because closing a writable device writes the
            // manifest, and that must not touch anything outside either.
            device.close();
            EXPECT_TRUE(set.outsideUntouched());
        }
        EXPECT_TRUE(std::filesystem::exists(set.path("set/f.tif")));
    }
}

// Links that stay inside the folder are the set's own business and keep working.
TEST(JsonFileConfinement, LinksInsideTheFolderAreFollowed)
{
    vxqtest::TempDir dir;
    std::filesystem::create_directories(dir.file("set/raw"));
    vxqtest::writeSmallTiff(dir.file("set/raw/a.tif"));
    // A relative link target is resolved from the folder holding the link, so "raw" means set/raw.
    // Both frames end at the same set/raw/a.tif, one through a linked folder and one through a
    // linked file, and so must give the same four pixels.
    std::filesystem::create_directory_symlink("raw", dir.file("set/linked"));
    std::filesystem::create_symlink("raw/a.tif", dir.file("set/b.tif"));
    vxqtest::writeText(dir.file("set/set.json"),
                       R"({"attributes": {"widthPx": 2, "heightPx": 2, "componentCount": 1,
                           "bitsPerComponentInMemory": 8, "sequenceCount": 2},
                           "frames": [{"files": ["linked/a.tif"]}, {"files": ["b.tif"]}]})");
    JsonFileDevice device(dir.file("set/set.json"));
    ASSERT_TRUE(device.open(IoDevice::Read, kOptions, nullptr));
    for (std::uint32_t i = 0; i < 2; ++i) {
        auto frame = device.imageData(i);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        std::vector<unsigned char> pixels(4);
        frame->readCurrentPlane(pixels.data(), 2);
        EXPECT_EQ(pixels, (std::vector<unsigned char>{1, 2, 3, 4}));
    }
}

TEST(JsonFileConfinement, NameRule)
{
    // The fault is a part of the expected message, not all of it. Two dots count only as a whole
    // path component: "a..b.tif" and "..a/b.tif" pass, while "a/../b.tif" is refused even though
    // it would stay inside the folder.
    struct Case {
        std::string name;
        const char* fault; // null: accepted
    };
    const Case cases[] = {
        {"a.tif", nullptr},
        {"sub/dir/a.tif", nullptr},
        {"./a.tif", nullptr},
        {"a..b.tif", nullptr},
        {"..a/b.tif", nullptr},
        {"", "the name is empty"},
        {"/etc/passwd", "the name is absolute"},
        {"..", "through \"..\""},
        {"a/../b.tif", "through \"..\""},
        {"a/..", "through \"..\""},
        {std::string("a\0b", 3), "control character"},
        {"a\x7f.tif", "control character"},
        {"a\tb.tif", "control character"},
        {"sub/", "names a folder"},
        {".", "names a folder"},
        {"sub/.", "names a folder"},
    };
    for (const Case& c : cases) {
        const auto fault = Kiv::frameFileNameFault(c.name);
        if (!c.fault) {
            EXPECT_FALSE(fault) << Kiv::printableFrameFileName(c.name) << ": " << *fault;
            continue;
        }
        // This has to be fatal, since the next line dereferences the fault.
        ASSERT_TRUE(fault) << Kiv::printableFrameFileName(c.name);
        EXPECT_NE(fault->find(c.fault), std::string::npos) << *fault;
    }
    // The explicit length of 4 keeps the zero byte in the name. The backslash is escaped as well,
    // so a name that contains the text \x00 cannot be mistaken for one with a real zero byte.
    EXPECT_EQ(Kiv::printableFrameFileName(std::string("a\0\"\\", 4)), "a\\x00\\x22\\x5c");
}
