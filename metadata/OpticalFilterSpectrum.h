// Filter and probe spectra read from raw legacy records, their peak/width and
// series combination, and the heuristics that give a channel its wavelengths.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace Kiv::JsonMetadata {

enum SpectrumPointType : std::uint32_t {
    SpectrumPointOther = 0,
    SpectrumPointRangeStart = 1, // opens a pass range at the start of a list
    SpectrumPointBandStart = 2,
    SpectrumPointBandEnd = 3,
    SpectrumPointLine = 4,
    SpectrumPointLineEnd = 5, // follows a line: (4, 5) is one line
};

enum OpticalFilterPlacement : std::uint32_t {};

struct SpectrumPoint {
    double transmission = 0.0;
    double wavelength = 0.0;
    SpectrumPointType type = SpectrumPointOther;
};

struct OpticalFilterSpectrum {
    static constexpr double dWlEps = 1.0;

    bool bPoints = false; // true: sampled transmission curve; false: typed edges and lines
    std::vector<SpectrumPoint> points;

    void loadFromJson(const nlohmann::json& spectrumRecord);
    bool peakAndFwhm(double& peak, double& low, double& high) const;
    double centroid() const;
    OpticalFilterSpectrum& combine(OpticalFilterSpectrum other, double tolerance, double* gap);
    OpticalFilterSpectrum& combine(const OpticalFilterSpectrum& other);
};

double meanEmissionWavelength(const nlohmann::json& lightPath);
double closestExcitationWavelength(double emission, const nlohmann::json& lightPath);
void readWavelengths(nlohmann::json& channel, const nlohmann::json& plane, unsigned index);

} // namespace Kiv::JsonMetadata
