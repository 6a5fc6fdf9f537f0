// A manifest writer killed at random moments: the manifest is always the old one or the new
// one, whole, and the temporaries the killed writer left are gone after the next open.
// VXQ_KILL_ITERATIONS sets the number of kills (a long run: scripts/kill-manifest-writes.sh).
#include "jsonfile/JsonFileDevice.h"

#include "support/FileText.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using Kiv::IoDevice;
using Kiv::JsonFileDevice;
using nlohmann::json;

namespace {

constexpr std::uint32_t kFrames = 20000; // a manifest of about 2 MB: writing it takes a while

void writeVersion(const std::string& path, int version)
{
    JsonFileDevice device(path);
    if (!device.open(IoDevice::Write, 3, nullptr))
        std::_Exit(2);
    device.setAttributes({{"widthPx", 1},
                          {"heightPx", 1},
                          {"componentCount", 1},
                          {"bitsPerComponentInMemory", 8},
                          {"sequenceCount", kFrames}});
    device.setTextInfo({{"description", "version " + std::to_string(version)}});
    for (std::uint32_t i = 0; i < kFrames; ++i)
        device.setFrameRef(i, {"frame" + std::to_string(i) + "_v" + std::to_string(version) + ".tif"});
    device.close();
}

// The version a whole manifest holds; -1 when it is not a whole manifest of either.
int versionOf(const std::string& path)
{
    try {
        const json manifest = json::parse(vxqtest::readText(path));
        const std::string description = manifest.at("textInfo").at("description");
        if (manifest.at("frames").size() != kFrames)
            return -1;
        return std::stoi(description.substr(8));
    } catch (const std::exception&) {
        return -1;
    }
}

std::size_t temporariesIn(const std::string& folder)
{
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        count += entry.path().filename().string().find(".vxq-tmp-") != std::string::npos ? 1 : 0;
    return count;
}

int iterations()
{
    const char* text = std::getenv("VXQ_KILL_ITERATIONS");
    return text ? std::max(1, std::atoi(text)) : 4;
}

} // namespace

TEST(JsonFileKill, AKilledWriterLeavesTheOldOrTheNewManifestAndNoTemporary)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("set.json");
    writeVersion(path, 0);
    std::mt19937 random(std::random_device{}());
    int old = 0;
    int replaced = 0;
    for (int i = 0; i < iterations(); ++i) {
        const int before = versionOf(path);
        ASSERT_GE(before, 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int version = before + 1;; ++version)
                writeVersion(path, version);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 150000)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";

        const int after = versionOf(path);
        ASSERT_GE(after, before) << "kill " << i << ": not a whole manifest";
        (after == before ? old : replaced) += 1;
        JsonFileDevice reader(path);
        ASSERT_TRUE(reader.open(IoDevice::Read, 3, nullptr));
        EXPECT_EQ(temporariesIn(dir.file("")), 0u) << "kill " << i;
    }
    std::printf("%d kills: %d left the manifest as it was, %d a newer whole one\n", old + replaced, old, replaced);
}
