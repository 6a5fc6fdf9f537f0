// Lite-variant costs as ratios against references from the same run: write and walk against
// memcpy of the bytes, lookups against the walk, inflating against one uncompress of the stream.
#include "legacy/CQxLiteVariantR.h"
#include "legacy/CQxLiteVariantW.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace KivLegacy;

namespace {

// With the i % 3 cycle in writeDocument, 100000 items give 33334 integers, 33333 doubles and 33333
// strings.
constexpr int ItemCount = 100000;
constexpr int Repeats = 7;

// Returns the fastest of the Repeats runs rather than their mean, so a run slowed by other
// activity on the machine does not shift the ratios.
double bestSeconds(const std::function<void()>& work)
{
    double best = 1e30;
    for (int i = 0; i < Repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        best = std::min(best, spent.count());
    }
    return best;
}

// The names are built once before timing starts, so turning numbers into text is not charged to
// the writer or to the lookups.
std::vector<std::wstring> itemNames()
{
    std::vector<std::wstring> names;
    for (int i = 0; i < ItemCount; ++i)
        names.push_back(L"item" + std::to_wstring(i));
    return names;
}

// Puts the items into one level, cycling through three value types: item3 is stored as the integer
// 3, item4 as the double 2.0 and item5 as text.
void writeDocument(CQxLiteVariantW& w, const std::vector<std::wstring>& names)
{
    w.LevelBegin(L"SQxBenchmark");
    for (int i = 0; i < ItemCount; ++i) {
        switch (i % 3) {
        case 0: w.Set(i, names[i].c_str()); break;
        case 1: w.Set(i * 0.5, names[i].c_str()); break;
        default: w.Set(L"text", names[i].c_str()); break;
        }
    }
    w.LevelEnd();
}

// Each timed block feeds a result into this volatile, which keeps the optimizer from dropping the
// measured work as unused.
volatile double sink = 0;

} // namespace

int main()
{
    const std::vector<std::wstring> names = itemNames();
    CQxLiteVariantW writer;
    writeDocument(writer, names);
    CQxLiteVariantR reader;
    writer.Finalize(reader, 0);
    const std::vector<unsigned char> bytes(reader.GetData(), reader.GetData() + reader.GetSize());
    // Serves as the memcpy destination and later as the output buffer of uncompress, which works
    // because its size is that of the uncompressed document.
    std::vector<unsigned char> target(bytes.size());

    const double copy = bestSeconds([&] {
        std::memcpy(target.data(), bytes.data(), bytes.size());
        sink = sink + target[bytes.size() / 2];
    });

    const double write = bestSeconds([&] {
        CQxLiteVariantW w;
        writeDocument(w, names);
        CQxLiteVariantR r;
        w.Finalize(r, 0);
        sink = sink + static_cast<double>(r.GetSize());
    });

    // The body runs before the first NextValue, so the value current after CurrentLevelBegin is
    // counted too. The loop goes on while NextValue returns 0.
    const double walk = bestSeconds([&] {
        reader.Reset();
        reader.CurrentLevelBegin(nullptr);
        double total = 0;
        do {
            switch (reader.GetCurrentType()) {
            case 2: total += reader.GetCurrentValue(0); break;
            case 6: total += reader.GetCurrentValue(0.0); break;
            case 8: total += reader.GetCurrentValue(static_cast<const char16_t*>(nullptr)) != nullptr; break;
            default: break;
            }
        } while (reader.NextValue() == 0);
        sink = sink + total;
    });

    std::vector<int> order(ItemCount);
    std::iota(order.begin(), order.end(), 0);
    // The fixed seed gives the same shuffled order in each run of the program, and shuffling keeps
    // the lookups from following the order in which the items were written.
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
    const double lookup = bestSeconds([&] {
        reader.Reset();
        reader.CurrentLevelBegin(nullptr);
        double total = 0;
        for (const int i : order)
            total += reader.Get(names[i].c_str(), 0);
        sink = sink + total;
    });

    CQxLiteVariantW packer;
    writeDocument(packer, names);
    CQxLiteVariantR packed;
    packer.Finalize(packed, 1);
    const std::vector<unsigned char> envelope(packed.GetData(), packed.GetData() + packed.GetSize());
    const double uncompressOnce = bestSeconds([&] {
        // uncompress takes the buffer's capacity in length and overwrites it with the size
        // produced, so it has to be set again for each run.
        uLongf length = static_cast<uLongf>(target.size());
        uncompress(target.data(), &length, envelope.data() + 12, static_cast<uLong>(envelope.size() - 12));
        sink = sink + static_cast<double>(length);
    });
    // A new reader is made for each run, because one that had already inflated its data would not
    // show the cost of the first access.
    const double inflateOnAccess = bestSeconds([&] {
        CQxLiteVariantR r;
        r.SetData(envelope.data(), envelope.size());
        sink = sink + r.GetCurrentType();
    });

    std::printf("lite variant of %d items, %zu bytes (%zu compressed)\n", ItemCount, bytes.size(), envelope.size());
    std::printf("write + finalize / memcpy:            %8.1f\n", write / copy);
    std::printf("sequential walk / memcpy:             %8.1f\n", walk / copy);
    std::printf("name lookups / sequential walk:       %8.2f\n", lookup / walk);
    std::printf("inflate on first access / uncompress: %8.2f\n", inflateOnAccess / uncompressOnce);
    return 0;
}
