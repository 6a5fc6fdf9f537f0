// Manifest folders laid out by an attacker: links out of the folder, names that climb out,
// a FIFO in place of a frame. Each layout makes "set/set.json", a folder "outside" holding
// a real TIFF frame, and a target folder "dst"; a snapshot of "outside" (kinds, sizes,
// modification times, contents) shows whether anything there was read by a link, written,
// renamed or deleted.
#pragma once

#include "support/FileText.h"
#include "support/TempDir.h"
#include "tiff/TifFileDevice.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace vxqtest {

// Builds manifests whose frame names or links lead where they must not, and detects changes in the
// folder beside them. hostileLayouts() is the table of cases. HostileSet takes one of them, makes
// the common folders and frames, runs the case's own arrange step, writes the manifest and records
// the state of "outside" last. After working on manifest() and target(), a caller asks
// outsideUntouched(), which takes a new snapshot and compares it with the recorded one.
struct HostileLayout {
    const char* label;
    std::vector<std::string> frames;                      // the manifest's frame names
    // Null when the names alone make the case. Otherwise it runs once the common folders and files
    // exist and before the manifest is written.
    std::function<void(const std::string& root)> arrange; // links, FIFOs, extra files
    const char* reason;                                   // part of the refusal; null: plain failure
    bool targetSide = false;                              // only the target folder is hostile
};

// 2 x 2 pixels of 8 bits, 1 component.
inline void writeSmallTiff(const std::string& path)
{
    Kiv::TifFileDevice tiff(path);
    if (!tiff.open(Kiv::IoDevice::Write, 3, nullptr))
        return;
    tiff.setAttributes({{"widthPx", 2},
                        {"heightPx", 2},
                        {"componentCount", 1},
                        {"bitsPerComponentInMemory", 8},
                        {"sequenceCount", 1}});
    auto frame = tiff.imageData(0);
    frame->open(Kiv::IoImageDataDevice::Write);
    const unsigned char pixels[4] = {1, 2, 3, 4};
    // The stride of 2 is two pixels of one byte each, so the rows are 1 2 and 3 4.
    frame->setPackedImage(pixels, 2);
    frame->close();
    tiff.close();
}

inline const std::vector<HostileLayout>& hostileLayouts()
{
    namespace fs = std::filesystem;
    // Built on the first call and kept until the program ends, so references to its entries stay
    // valid. Relative link targets resolve from the folder holding the link, so "../outside"
    // reaches the scratch folder's "outside" from both "set" and "dst". The NUL case passes the
    // length 6 explicitly; without it the string would end at "sub", which is the plain file its
    // arrange step writes.
    static const std::vector<HostileLayout> layouts{
        {"symlinked subfolder",
         {"sub/victim.tif"},
         [](const std::string& root) { fs::create_directory_symlink("../outside", root + "/set/sub"); },
         "leads out of the manifest's folder"},
        {"symlinked frame",
         {"link.tif"},
         [](const std::string& root) { fs::create_symlink("../outside/victim.tif", root + "/set/link.tif"); },
         "leads out of the manifest's folder"},
        {"absolute link in a frame's folder",
         {"abs/victim.tif"},
         [](const std::string& root) { fs::create_directory_symlink(root + "/outside", root + "/set/abs"); },
         "leads out of the manifest's folder"},
        {"dot dot", {"../outside/victim.tif"}, nullptr, "through \"..\""},
        {"dot dot inside a name",
         {"sub/../../outside/victim.tif"},
         [](const std::string& root) { fs::create_directory(root + "/set/sub"); },
         "through \"..\""},
        {"absolute", {"@/outside/victim.tif"}, nullptr, "the name is absolute"},
        {"NUL",
         {std::string("sub\0/x", 6)},
         [](const std::string& root) { writeText(root + "/set/sub", "not a frame"); },
         "control character"},
        {"control character", {"a\nb.tif"}, nullptr, "control character"},
        {"FIFO",
         {"pipe.tif"},
         [](const std::string& root) { ::mkfifo((root + "/set/pipe.tif").c_str(), 0600); },
         "not a regular file"},
        {"target frame links outside",
         {"f.tif"},
         [](const std::string& root) { fs::create_symlink("../outside/victim.tif", root + "/dst/f.tif"); },
         "leads out of the manifest's folder",
         true},
        {"target folder links outside",
         {"sub/victim.tif"},
         [](const std::string& root) {
             fs::create_directory(root + "/set/sub");
             // The source frame is a real one inside the set, so only the link in "dst" leads
             // away. Written through that link, sub/victim.tif would land on the victim.tif in
             // "outside".
             writeSmallTiff(root + "/set/sub/victim.tif");
             fs::create_directory_symlink("../outside", root + "/dst/sub");
         },
         "leads out of the manifest's folder",
         true},
        {"target link to a missing file outside",
         {"f.tif"},
         [](const std::string& root) { fs::create_symlink("../outside/new.tif", root + "/dst/f.tif"); },
         nullptr,
         true},
    };
    return layouts;
}

// One layout made in a scratch folder.
class HostileSet {
public:
    explicit HostileSet(const HostileLayout& layout) : m_layout(layout)
    {
        std::filesystem::create_directories(m_dir.file("set"));
        std::filesystem::create_directories(m_dir.file("outside"));
        std::filesystem::create_directories(m_dir.file("dst"));
        writeSmallTiff(m_dir.file("outside/victim.tif"));
        writeText(m_dir.file("outside/note.txt"), "outside the set");
        // A good source frame for the cases that put a link named f.tif in "dst": nothing on the
        // source side gives a reason to refuse them.
        writeSmallTiff(m_dir.file("set/f.tif"));
        if (layout.arrange)
            layout.arrange(m_dir.file(""));
        nlohmann::json frames = nlohmann::json::array();
        for (const std::string& name : frameNames())
            frames.push_back({{"files", {name}}});
        // These values match what writeSmallTiff() writes, and the count comes from the array
        // itself, so the attributes do not disagree with the frames.
        nlohmann::json attributes{{"widthPx", 2},
                                  {"heightPx", 2},
                                  {"componentCount", 1},
                                  {"bitsPerComponentInMemory", 8},
                                  {"sequenceCount", frames.size()}};
        // dump() writes control characters as JSON escapes, so a NUL or line feed in a name
        // reaches whoever parses the manifest.
        writeText(manifest(), nlohmann::json{{"attributes", attributes}, {"frames", frames}}.dump());
        m_outside = snapshot(m_dir.file("outside"));
    }

    // The names with "@" standing for the scratch folder's absolute path.
    std::vector<std::string> frameNames() const
    {
        std::vector<std::string> names;
        for (std::string name : m_layout.frames) {
            // The last character of file("") is dropped because the name brings its own slash: if
            // file("") is "/tmp/x/", then "@/outside/victim.tif" becomes
            // "/tmp/x/outside/victim.tif".
            if (!name.empty() && name.front() == '@')
                name = m_dir.file("").substr(0, m_dir.file("").size() - 1) + name.substr(1);
            names.push_back(name);
        }
        return names;
    }

    std::string manifest() const { return m_dir.file("set/set.json"); }
    std::string target() const { return m_dir.file("dst/set.json"); }
    std::string path(const std::string& name) const { return m_dir.file(name); }

    // Everything under "outside" as it was made.
    bool outsideUntouched() const { return snapshot(m_dir.file("outside")) == m_outside; }

    // Maps each path relative to the folder to a string of its state. Comparing two such maps
    // shows a changed entry as a different value, and an added, deleted or renamed one as a
    // different key.
    static std::map<std::string, std::string> snapshot(const std::string& folder)
    {
        std::map<std::string, std::string> entries;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            // lstat describes a link itself, not its target, so swapping a file for a link shows
            // up in the mode. The zeroed struct keeps the state defined if the call fails.
            struct stat status {};
            ::lstat(entry.path().c_str(), &status);
            std::string state = std::to_string(status.st_mode) + " " + std::to_string(status.st_size) + " " +
                                std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
            // Only regular files are read, since opening a FIFO for reading would block until a
            // writer came.
            if (S_ISREG(status.st_mode))
                state += " " + readText(entry.path().string());
            entries[std::filesystem::relative(entry.path(), folder).string()] = state;
        }
        return entries;
    }

private:
    // Held by reference, so the layout must outlive this object; the static entries of
    // hostileLayouts() do.
    const HostileLayout& m_layout;
    TempDir m_dir;
    std::map<std::string, std::string> m_outside;
};

} // namespace vxqtest
