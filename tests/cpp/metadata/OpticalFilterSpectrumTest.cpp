// Spectrum peak/width, series combination and the wavelength heuristics, on raw records.
#include "metadata/OpticalFilterSpectrum.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using nlohmann::json;
using namespace Kiv::JsonMetadata;

namespace {

// Builds raw filter and spectrum records in memory and checks the wavelengths derived from them.
// spectrumRecord and edges make spectra, filter attaches them to a placement, and lightPath joins
// filters into the list that the wavelength functions walk. listKey pads indices to ten digits
// because JSON objects iterate in sorted key order, so list order survives only with fixed-width
// keys. The tests go from single spectra through combine to readWavelengths, which brings the
// heuristics together.
std::string listKey(std::size_t i)
{
    std::string digits = std::to_string(i);
    return "i" + std::string(10 - digits.size(), '0') + digits + "_dic";
}

// A raw spectrum record: (type, wavelength, transmission) per point.
json spectrumRecord(bool sampled, const std::vector<std::tuple<int, double, double>>& points)
{
    json record = {{"bPoints_bol", sampled}, {"uiCount_u32", points.size()}};
    // Starts as an object so that a spectrum without points gets {} instead of null.
    json list = json::object();
    for (std::size_t i = 0; i < points.size(); ++i)
        list[listKey(i)] = {{"eType_u32", std::get<0>(points[i])},
                            {"dWavelength_dbl", std::get<1>(points[i])},
                            {"dTValue_dbl", std::get<2>(points[i])}};
    record["pPoint_dic"] = list;
    return record;
}

// Builds an unsampled spectrum whose points have roles given by their type. In the cases below, 2
// opens a band, 3 closes it and 4 stands alone as a line. Transmission is fixed at 1.0.
json edges(const std::vector<std::pair<int, double>>& points)
{
    std::vector<std::tuple<int, double, double>> full;
    for (const auto& [type, wavelength] : points)
        full.emplace_back(type, wavelength, 1.0);
    return spectrumRecord(false, full);
}

OpticalFilterSpectrum spectrum(const json& record)
{
    OpticalFilterSpectrum s;
    s.loadFromJson(record);
    return s;
}

// Leaves out the transmission, so expected results can be written as plain type and wavelength
// pairs.
std::vector<std::pair<int, double>> edgesOf(const OpticalFilterSpectrum& s)
{
    std::vector<std::pair<int, double>> out;
    for (const auto& p : s.points)
        out.emplace_back(static_cast<int>(p.type), p.wavelength);
    return out;
}

// A null pointer leaves the spectrum key out entirely, which is how a filter without that spectrum
// is expressed. The pointers are only read during the call.
json filter(int placement, const json* excitation, const json* emission)
{
    json f = {{"m_ePlacement_u32", placement}};
    if (excitation)
        f["m_ExcitationSpectrum_dic"] = *excitation;
    if (emission)
        f["m_EmissionSpectrum_dic"] = *emission;
    return f;
}

json lightPath(const std::vector<json>& filters)
{
    json list = json::object();
    for (std::size_t i = 0; i < filters.size(); ++i)
        list[listKey(i)] = filters[i];
    return {{"m_pFilter_dic", list}};
}

} // namespace

TEST(OpticalFilterSpectrum, LoadsPointsInKeyOrder)
{
    const OpticalFilterSpectrum s = spectrum(spectrumRecord(true, {{0, 500, 0.1}, {0, 510, 0.7}}));
    EXPECT_TRUE(s.bPoints);
    ASSERT_EQ(s.points.size(), 2u);
    EXPECT_EQ(s.points[1].wavelength, 510);
    EXPECT_EQ(s.points[1].transmission, 0.7);
    const OpticalFilterSpectrum empty = spectrum(json::object());
    EXPECT_FALSE(empty.bPoints);
    EXPECT_TRUE(empty.points.empty());
    EXPECT_THROW(spectrum(json{{"bPoints_bol", "yes"}}), json::type_error);
}

TEST(OpticalFilterSpectrum, PeakAndWidth)
{
    // The outputs matter even when found is false: the peak may be known while both width limits
    // stay 0.
    struct Case {
        const char* what;
        json record;
        bool found;
        double peak, low, high;
    };
    // In the sampled curve the maximum 0.9 is shared by 520 and 530, so the peak is their middle,
    // 525. Half of it is 0.45, and the nearest samples below that are 510 (0.2) and 540 (0.3); the
    // limits are sample positions, not interpolated. In the unclosed case the opener at 400 also
    // uses up the point at 450, which leaves 488 as the only line.
    const Case cases[] = {
        {"sampled curve",
         spectrumRecord(true, {{0, 500, 0}, {0, 510, 0.2}, {0, 520, 0.9}, {0, 530, 0.9}, {0, 540, 0.3}, {0, 550, 0.1}}),
         true, 525, 510, 540},
        {"never below half on the long side", spectrumRecord(true, {{0, 500, 0.1}, {0, 510, 1.0}, {0, 520, 0.8}}),
         false, 510, 0, 0},
        {"band", edges({{2, 500}, {3, 550}}), true, 525, 500, 550},
        {"line", edges({{4, 488}}), true, 488, 488, 488},
        {"unclosed band skips the next point", edges({{2, 400}, {4, 450}, {4, 488}}), true, 488, 488, 488},
        {"no roles", edges({{5, 400}, {3, 450}}), false, 0, 0, 0},
        {"empty curve", spectrumRecord(true, {}), false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Reset for each case, so a value left by the previous one cannot satisfy an expected 0.
        double peak = 0, low = 0, high = 0;
        EXPECT_EQ(spectrum(c.record).peakAndFwhm(peak, low, high), c.found) << c.what;
        EXPECT_EQ(peak, c.peak) << c.what;
        EXPECT_EQ(low, c.low) << c.what;
        EXPECT_EQ(high, c.high) << c.what;
    }
}

TEST(OpticalFilterSpectrum, Centroid)
{
    EXPECT_EQ(spectrum(spectrumRecord(true, {})).centroid(), 0);
    // A single point is returned even with zero transmission, whereas two points with zero total
    // weight give 0, as there is nothing to divide by.
    EXPECT_EQ(spectrum(spectrumRecord(true, {{0, 612, 0}})).centroid(), 612);
    // (0.5*500 + 0.5*505) / 1 = 502.5 rounds up
    EXPECT_EQ(spectrum(spectrumRecord(true, {{0, 500, 0.5}, {0, 505, 0.5}})).centroid(), 503);
    EXPECT_EQ(spectrum(spectrumRecord(true, {{0, 500, 0}, {0, 505, 0}})).centroid(), 0);
}

TEST(OpticalFilterSpectrum, CombinesOverlappingAndSeparatedBands)
{
    // Overlapping bands reduce to their common part: 500 to 550 and 530 to 600 leave 530 to 550.
    OpticalFilterSpectrum overlap = spectrum(edges({{2, 500}, {3, 550}}));
    overlap.combine(spectrum(edges({{2, 530}, {3, 600}})));
    EXPECT_EQ(edgesOf(overlap), (std::vector<std::pair<int, double>>{{2, 530}, {3, 550}}));
    EXPECT_FALSE(overlap.bPoints);

    OpticalFilterSpectrum apart = spectrum(edges({{2, 500}, {3, 520}}));
    // With a gap pointer, the distance 530 - 520 = 10 is reported and the spectrum keeps its
    // points. The plain call further down changes it instead, into a band one unit wide that ends
    // at 530, where the upper series begins.
    double gap = -1;
    OpticalFilterSpectrum attempt = apart;
    attempt.combine(spectrum(edges({{2, 530}, {3, 600}})), 0, &gap);
    EXPECT_EQ(gap, 10);
    EXPECT_EQ(edgesOf(attempt), edgesOf(apart)); // unchanged while a gap remains
    apart.combine(spectrum(edges({{2, 530}, {3, 600}})));
    EXPECT_EQ(edgesOf(apart), (std::vector<std::pair<int, double>>{{2, 529}, {3, 530}}));

    // Combining into an empty spectrum takes over the other one, including its sampled flag.
    OpticalFilterSpectrum empty;
    empty.combine(spectrum(spectrumRecord(true, {{0, 500, 1}})));
    EXPECT_TRUE(empty.bPoints);
    EXPECT_EQ(empty.points.size(), 1u);

    // Lines inside the band survive as lines and the band edges disappear; 640 lies beyond 600 and
    // is dropped.
    OpticalFilterSpectrum lineInBand = spectrum(edges({{2, 400}, {3, 600}}));
    lineInBand.combine(spectrum(edges({{4, 488}, {4, 561}, {4, 640}})));
    EXPECT_EQ(edgesOf(lineInBand), (std::vector<std::pair<int, double>>{{4, 488}, {4, 561}}));
}

TEST(OpticalFilterSpectrum, ClosestExcitation)
{
    // Closest means closest below the emission. For 525, the line at 561 is only 36 away and 488
    // is 37 away, yet 488 is chosen. The band pair behaves alike: the centre 560 is passed over
    // for 470.
    const json lines = edges({{4, 488}, {4, 561}});
    EXPECT_EQ(closestExcitationWavelength(525, lightPath({filter(1, &lines, nullptr)})), 488);

    const json band = edges({{2, 540}, {3, 580}});
    const json below = edges({{2, 450}, {3, 490}});
    EXPECT_EQ(closestExcitationWavelength(525, lightPath({filter(3, &band, nullptr), filter(4, &below, nullptr)})),
              470);
    // A filter of another placement ends the walk.
    EXPECT_EQ(closestExcitationWavelength(525, lightPath({filter(2, &below, nullptr), filter(1, &lines, nullptr)})), 0);

    // Replaces the numbered list with a single Point0_dic entry that has no type. Under placement
    // 6 its 405 overrides the 488 found earlier in the walk.
    json single = edges({{4, 405}});
    single["pPoint_dic"] = {{"Point0_dic", {{"dWavelength_dbl", 405.0}}}};
    EXPECT_EQ(closestExcitationWavelength(525, lightPath({filter(1, &lines, nullptr), filter(6, &single, nullptr)})),
              405);
    EXPECT_EQ(closestExcitationWavelength(525, json::object()), 0);
}

TEST(OpticalFilterSpectrum, MeanEmission)
{
    const json line525 = edges({{4, 525}});
    const json pair = edges({{2, 500}, {3, 550}});
    const json lineEnd = edges({{4, 600}, {5, 610}});
    const json bandExcitation = edges({{2, 450}, {3, 490}});
    const json longPass = edges({{2, 500}, {3, 700}});
    // The first band ends at 460, below the excitation band's upper edge of 490, so only 510 to
    // 550 can count as emission.
    const json twoBands = edges({{2, 420}, {3, 460}, {2, 510}, {3, 550}});

    struct Case {
        const char* what;
        json path;
        double emission;
    };
    // Bands give the mean of their edges: (500 + 550) / 2 = 525 and (500 + 700) / 2 = 600. The
    // type 4 and 5 pair gives its first wavelength, 600, not the mean 605. With two emission
    // filters, 510 to 550 lies within 500 to 700, so the result stays 530.
    const Case cases[] = {
        {"placement 2, one line", lightPath({filter(2, nullptr, &line525)}), 525},
        {"placement 2, band", lightPath({filter(2, nullptr, &pair)}), 525},
        {"placement 3, line pair", lightPath({filter(3, nullptr, &lineEnd)}), 600},
        {"placement 6 wins", lightPath({filter(2, nullptr, &pair), filter(6, nullptr, &line525)}), 525},
        {"combined emission after the excitation edge", lightPath({filter(4, &bandExcitation, &twoBands)}), 530},
        {"combined emission, no excitation", lightPath({filter(4, nullptr, &longPass)}), 600},
        {"more emission than excitation filters",
         lightPath({filter(4, &bandExcitation, nullptr), filter(4, nullptr, &twoBands), filter(4, nullptr, &longPass)}),
         530},
        {"nothing", lightPath({}), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(meanEmissionWavelength(c.path), c.emission) << c.what;
}

TEST(OpticalFilterSpectrum, ReadWavelengths)
{
    json rgb = json::object();
    readWavelengths(rgb, json{{"uiCompCount_u32", 3}}, 1);
    EXPECT_EQ(rgb, (json{{"emissionLambdaNm", 515.0}, {"excitationLambdaNm", 515.0}}));
    // Checked separately because json equality would also accept an integer 515.
    EXPECT_TRUE(rgb["emissionLambdaNm"].is_number_float());

    json fromPath = json::object();
    const json line525 = edges({{4, 525}});
    const json lines = edges({{4, 488}, {4, 561}});
    // The emission is found first as 525, then 488 is the nearest excitation below it. The
    // placement 1 filter has to come first, since a placement 2 filter ends the excitation walk.
    readWavelengths(
        fromPath, json{{"pFilterPath_dic", lightPath({filter(1, &lines, nullptr), filter(2, nullptr, &line525)})}}, 0);
    EXPECT_EQ(fromPath, (json{{"emissionLambdaNm", 525.0}, {"excitationLambdaNm", 488.0}}));

    json probe = json::object();
    // No sample falls below half of the maximum 1.0, so no width can be found and the rounded
    // centroid 611 is used, not the peak at 610.
    const json flat = spectrumRecord(true, {{0, 600, 0.5}, {0, 610, 1.0}, {0, 620, 0.8}});
    readWavelengths(probe, json{{"pFluorescentProbe_dic", {{"m_EmissionSpectrum_dic", flat}}}}, 0);
    EXPECT_EQ(probe, (json{{"emissionLambdaNm", 611.0}})); // centroid 1406 / 2.3; no excitation known

    json nothing = json::object();
    // Unknown wavelengths add no keys; they are not written as 0.
    readWavelengths(nothing, json::object(), 0);
    EXPECT_TRUE(nothing.empty());
}
