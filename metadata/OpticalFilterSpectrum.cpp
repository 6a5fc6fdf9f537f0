// Spectrum arithmetic over raw legacy records. Missing records give 0 wavelengths;
// values of the wrong JSON type raise the JSON library's type errors.
#include "metadata/OpticalFilterSpectrum.h"

#include <cmath>
#include <string>
#include <utility>

namespace Kiv::JsonMetadata {

namespace {

using nlohmann::json;

// Derives a channel's excitation and emission wavelengths from probe and filter spectra.
// readWavelengths ties it together: it tries the probe's spectra first and falls back to the
// filters of the light path. A spectrum is a list of points, expected in rising wavelength order,
// whose types mark lines, band edges or ranges; combine() intersects two such lists to find what
// both let through. A wavelength of 0 stands for "not found" throughout. A lookup gives null both
// for an absent key and for a record that is not an object, so missing records pass through
// without errors.
const json* member(const json& record, const char* key)
{
    if (!record.is_object())
        return nullptr;
    const auto found = record.find(key);
    return found == record.end() ? nullptr : &*found;
}

// The fallback covers only what member() reports as null. A key that is present but holds a JSON
// null still reaches get<T>() and raises the type error.
template <class T>
T valueOr(const json& record, const char* key, T fallback)
{
    const json* value = member(record, key);
    return value ? value->get<T>() : fallback;
}

std::uint32_t placementOf(const json& filter) { return valueOr<std::uint32_t>(filter, "m_ePlacement_u32", 0); }

OpticalFilterSpectrum spectrumOf(const json& record)
{
    OpticalFilterSpectrum spectrum;
    spectrum.loadFromJson(record);
    return spectrum;
}

bool isType(const SpectrumPoint& p, std::uint32_t a, std::uint32_t b) { return p.type == a || p.type == b; }

// Peak, or centroid when the spectrum has no peak with a width.
double peakOrCentroid(const json& spectrumRecord)
{
    const OpticalFilterSpectrum spectrum = spectrumOf(spectrumRecord);
    double peak = 0.0, low = 0.0, high = 0.0;
    // peak may have been written even when this returns false, so it counts only on true.
    if (spectrum.peakAndFwhm(peak, low, high))
        return peak;
    return spectrum.centroid();
}

// Takes the first and last points as the extremes, so the points must be in wavelength order.
// Lines and outer band edges are widened by dWlEps, which gives a single line a range of its own;
// spectra with bPoints set keep their exact ends.
std::pair<double, double> boundsOf(const OpticalFilterSpectrum& s)
{
    if (s.points.empty())
        return {0.0, 0.0};
    double lo = s.points.front().wavelength;
    double hi = s.points.back().wavelength;
    if (!s.bPoints) {
        if (isType(s.points.front(), SpectrumPointLine, SpectrumPointBandStart))
            lo -= OpticalFilterSpectrum::dWlEps;
        if (isType(s.points.back(), SpectrumPointBandEnd, SpectrumPointLine))
            hi += OpticalFilterSpectrum::dWlEps;
    }
    return {lo, hi};
}

// Callers compare the result with 0 to leave out spectra without a usable wavelength; an empty
// spectrum gives 0. A band from 500 to 520 gives 510, as both ends are widened equally.
double boundsMidpoint(const OpticalFilterSpectrum& s)
{
    const auto [lo, hi] = boundsOf(s);
    return (lo + hi) / 2;
}

// A two-point filter that is one line (4, 5) or one band (2, 3).
bool twoPointWavelength(const OpticalFilterSpectrum& s, double& wavelength)
{
    // wavelength is written only when the result is true, so a caller can pass its own output
    // straight in and try the next filter.
    if (s.points.size() != 2)
        return false;
    const SpectrumPoint& a = s.points[0];
    const SpectrumPoint& b = s.points[1];
    if (a.type == SpectrumPointLine && b.type == SpectrumPointLineEnd) {
        wavelength = a.wavelength;
        return true;
    }
    if (a.type == SpectrumPointBandStart && b.type == SpectrumPointBandEnd) {
        wavelength = (a.wavelength + b.wavelength) / 2;
        return true;
    }
    return false;
}

struct EmissionFilter {
    std::uint32_t placement;
    OpticalFilterSpectrum spectrum;
};

// Three passes set the precedence: a one-point filter with placement 6 wins over those with
// placement 2, and these win over placement 3, whatever their order in the list. Other spectra do
// not match and are left to the combination in meanEmissionWavelength.
bool directEmissionWavelength(const std::vector<EmissionFilter>& filters, double& wavelength)
{
    for (const auto& f : filters)
        if (f.placement == 6 && f.spectrum.points.size() == 1) {
            wavelength = f.spectrum.points[0].wavelength;
            return true;
        }
    for (const auto& f : filters) {
        if (f.placement != 2)
            continue;
        if (f.spectrum.points.size() == 1) {
            wavelength = f.spectrum.points[0].wavelength;
            return true;
        }
        if (twoPointWavelength(f.spectrum, wavelength))
            return true;
    }
    for (const auto& f : filters) {
        if (f.placement != 3)
            continue;
        // A single line at 0 is no answer here, and the search goes on.
        if (f.spectrum.points.size() == 1 && boundsMidpoint(f.spectrum) > 0) {
            wavelength = f.spectrum.points[0].wavelength;
            return true;
        }
        if (twoPointWavelength(f.spectrum, wavelength))
            return true;
    }
    return false;
}

} // namespace

void OpticalFilterSpectrum::loadFromJson(const json& spectrumRecord)
{
    bPoints = valueOr<bool>(spectrumRecord, "bPoints_bol", false);
    // Cleared before the list is looked up, so a record without points leaves an empty spectrum
    // and not the previous one.
    points.clear();
    const json* list = member(spectrumRecord, "pPoint_dic");
    if (!list || !list->is_object())
        return;
    points.reserve(list->size());
    for (const auto& entry : list->items()) {
        SpectrumPoint point;
        point.transmission = valueOr<double>(entry.value(), "dTValue_dbl", 0.0);
        point.wavelength = valueOr<double>(entry.value(), "dWavelength_dbl", 0.0);
        point.type = static_cast<SpectrumPointType>(valueOr<std::uint32_t>(entry.value(), "eType_u32", 0));
        points.push_back(point);
    }
}

bool OpticalFilterSpectrum::peakAndFwhm(double& peak, double& low, double& high) const
{
    // In a list of lines and bands the first line or closed band decides. A line has no width, so
    // low and high equal the peak; a band from 500 to 520 gives peak 510.
    if (!bPoints) {
        for (std::size_t i = 0; i < points.size(); ++i) {
            const SpectrumPoint& p = points[i];
            if (p.type == SpectrumPointLine) {
                peak = low = high = p.wavelength;
                return true;
            }
            if (p.type == SpectrumPointBandStart) {
                if (i + 1 < points.size() && points[i + 1].type == SpectrumPointBandEnd) {
                    low = p.wavelength;
                    high = points[i + 1].wavelength;
                    peak = (low + high) / 2;
                    return true;
                }
                ++i; // an unclosed band start is skipped with the point after it
            }
        }
        return false;
    }

    if (points.empty())
        return false;
    std::size_t m = 0;
    // The strict comparison keeps the first of equal maxima. e then runs to the end of that
    // plateau, so the peak is the plateau's middle.
    for (std::size_t i = 1; i < points.size(); ++i)
        if (points[i].transmission > points[m].transmission)
            m = i;
    const double top = points[m].transmission;
    std::size_t e = m;
    while (e + 1 < points.size() && points[e + 1].transmission == top)
        ++e;
    peak = (points[m].wavelength + points[e].wavelength) / 2;

    // The limits are the nearest listed points below half the maximum, without interpolation. For
    // 0.2 at 500, 1 at 510, 1 at 520 and 0.3 at 530, half is 0.5, which gives peak 515, low 500
    // and high 530.
    const double half = top / 2;
    std::size_t r = e + 1;
    while (r < points.size() && !(points[r].transmission < half))
        ++r;
    bool haveLeft = false;
    std::size_t l = 0;
    // There is no early exit because the last hit is the wanted one: the point below half that
    // lies closest to the peak.
    for (std::size_t i = 0; i <= m; ++i)
        if (points[i].transmission < half) {
            l = i;
            haveLeft = true;
        }
    // A curve that does not fall below half on both sides has no width; peakOrCentroid then turns
    // to the centroid.
    if (r >= points.size() || !haveLeft)
        return false;
    low = points[l].wavelength;
    high = points[r].wavelength;
    return true;
}

double OpticalFilterSpectrum::centroid() const
{
    if (points.empty())
        return 0.0;
    // A single point is returned unrounded, and even when its transmission is 0.
    if (points.size() == 1)
        return points[0].wavelength;
    double sum = 0.0;
    double weighted = 0.0;
    for (const SpectrumPoint& p : points) {
        sum += p.transmission;
        weighted += p.transmission * p.wavelength;
    }
    // The negated test catches NaN as well as zero and negative sums.
    if (!(sum > 0))
        return 0.0;
    // Rounds to a whole number: 1 at 500 and 3 at 510 give 2030 / 4 = 507.5, returned as 508.
    return std::trunc(weighted / sum + 0.5);
}

// Merges the points of both spectra in wavelength order and keeps a point only where the other
// spectrum is open: bands 500 to 550 and 520 to 600 give 520 to 550. With gap, which starts
// negative for "nothing measured", the merged points are stored only if some point was kept, and
// gap is then 0. Otherwise the points stay as they were and gap holds the smallest distance found
// between a closing point and a later opening point of the other spectrum.
OpticalFilterSpectrum& OpticalFilterSpectrum::combine(OpticalFilterSpectrum other, double tolerance, double* gap)
{
    // An empty spectrum stands for no restriction, so the other one is taken over whole, and gap 0
    // reports that nothing needs bridging.
    if (points.empty()) {
        bPoints = other.bPoints;
        points = std::move(other.points);
        if (gap)
            *gap = 0;
        return *this;
    }
    if (other.points.empty())
        return *this;

    // A copy, because the tolerance step moves points while the original must survive when nothing
    // overlaps.
    std::vector<SpectrumPoint> a = points;
    std::vector<SpectrumPoint>& b = other.points;
    // A list that begins with a band end counts as open from the start.
    bool insideA = a.front().type == SpectrumPointBandEnd;
    bool insideB = b.front().type == SpectrumPointBandEnd;
    std::size_t i = 0, j = 0;
    std::vector<SpectrumPoint> result;

    auto closesBand = [](const SpectrumPoint& p) { return isType(p, SpectrumPointBandEnd, SpectrumPointLine); };
    auto opensBand = [](const SpectrumPoint& p) { return isType(p, SpectrumPointLine, SpectrumPointBandStart); };

    while (i < a.size() && j < b.size()) {
        SpectrumPoint& pa = a[i];
        SpectrumPoint& pb = b[j];
        // A negative gap is replaced by the first distance found, a positive one only by a smaller
        // distance, and the 0 set by emit stays.
        if (gap) {
            if (pa.wavelength < pb.wavelength && closesBand(pa) && opensBand(pb) &&
                (pb.wavelength - pa.wavelength < *gap || *gap < 0))
                *gap = pb.wavelength - pa.wavelength;
            if (pb.wavelength < pa.wavelength && closesBand(pb) && opensBand(pa) &&
                (pa.wavelength - pb.wavelength < *gap || *gap < 0))
                *gap = pa.wavelength - pb.wavelength;
        }
        // Pulls the opening point just below the other spectrum's closing point, so it is
        // processed first and the two overlap. For bands 500 to 520 and 530 to 560 with tolerance
        // 10, the start moves to 520 - dWlEps; emit adds the 10 again, which gives a band from 530
        // - dWlEps to 530.
        if (tolerance > 0) {
            if (pa.wavelength < pb.wavelength && closesBand(pa) && opensBand(pb) &&
                pb.wavelength - pa.wavelength <= tolerance)
                pb.wavelength = pa.wavelength - dWlEps;
            if (pb.wavelength < pa.wavelength && closesBand(pb) && opensBand(pa) &&
                pa.wavelength - pb.wavelength <= tolerance)
                pa.wavelength = pb.wavelength - dWlEps;
        }

        // At equal wavelengths b goes first unless its point is a band end. A band start is thus
        // handled before the other spectrum's band end, and bands that merely touch still share a
        // point.
        const bool takeA =
            pa.wavelength < pb.wavelength || (pa.wavelength == pb.wavelength && pb.type == SpectrumPointBandEnd);
        const SpectrumPoint p = takeA ? pa : pb;
        bool& own = takeA ? insideA : insideB;
        const bool otherInside = takeA ? insideB : insideA;
        const std::size_t ownSize = takeA ? a.size() : b.size();
        const std::size_t ownIndex = takeA ? i : j;

        auto emit = [&](SpectrumPointType type) {
            SpectrumPoint out;
            out.transmission = p.transmission;
            out.wavelength = tolerance > 0 && otherInside ? p.wavelength + tolerance : p.wavelength;
            out.type = type;
            result.push_back(out);
            if (gap)
                *gap = 0;
        };
        switch (p.type) {
        case SpectrumPointRangeStart:
            if (otherInside)
                emit(SpectrumPointRangeStart);
            // The last point of a list opens nothing, as no range follows it.
            if (ownIndex + 1 < ownSize)
                own = true;
            break;
        case SpectrumPointBandStart:
            if (otherInside)
                emit(SpectrumPointBandStart);
            own = true;
            break;
        case SpectrumPointBandEnd:
            if (otherInside)
                emit(SpectrumPointBandEnd);
            own = false;
            break;
        case SpectrumPointLine:
            // A line never opens its own spectrum, so it survives only inside a band or range of
            // the other.
            if (otherInside)
                emit(SpectrumPointLine);
            break;
        // Line ends land here, so a combined spectrum keeps only the line point itself.
        default: break;
        }
        if (takeA)
            ++i;
        else
            ++j;
    }
    if (!gap || *gap == 0) {
        bPoints = false;
        points = std::move(result);
    }
    return *this;
}

OpticalFilterSpectrum& OpticalFilterSpectrum::combine(const OpticalFilterSpectrum& other)
{
    // The first pass works on a copy, which leaves this object intact for a second one. A positive
    // gap means the spectra do not meet, and they are combined again with exactly that distance as
    // tolerance. Otherwise the attempt stands, be it an overlap or an unchanged copy.
    double gap = -1;
    OpticalFilterSpectrum attempt = *this;
    attempt.combine(other, 0, &gap);
    if (gap > 0)
        return combine(other, gap, nullptr);
    *this = std::move(attempt);
    return *this;
}

double closestExcitationWavelength(double emission, const json& lightPath)
{
    const json* filters = member(lightPath, "m_pFilter_dic");
    if (!filters || !filters->is_object())
        return 0.0;

    // A placement 6 filter with a count of 1 decides at once, even when its wavelength is missing
    // and the answer is 0.
    for (const auto& filter : *filters) {
        const json* excitation = member(filter, "m_ExcitationSpectrum_dic");
        if (placementOf(filter) == 6 && excitation && valueOr<std::uint32_t>(*excitation, "uiCount_u32", 0) == 1) {
            static const json::json_pointer firstWavelength("/pPoint_dic/Point0_dic/dWavelength_dbl");
            return excitation->contains(firstWavelength) ? excitation->at(firstWavelength).get<double>() : 0.0;
        }
    }

    double result = 0.0;
    double bestScore = 1e300;
    // The score is the distance to the emission, plus 10000 for wavelengths above it, so in
    // practice one below wins. For emission 520, 488 scores 32 and 525 scores 10005. On a tie the
    // earlier candidate stays. With emission 0, positive candidates all carry the penalty and the
    // shortest wins.
    auto consider = [&](double w) {
        const double score = std::fabs(w - emission) + (w > emission ? 10000.0 : 0.0);
        if (score < bestScore) {
            bestScore = score;
            result = w;
        }
    };
    for (const auto& filter : *filters) {
        const std::uint32_t placement = placementOf(filter);
        const json* excitation = member(filter, "m_ExcitationSpectrum_dic");
        // Ends the whole scan, not just this filter: later filters are not considered, and the
        // best candidate so far is returned.
        if ((placement != 1 && placement != 3 && placement != 4) || !excitation)
            break;
        const OpticalFilterSpectrum spectrum = spectrumOf(*excitation);
        if (spectrum.points.empty())
            break;
        const SpectrumPoint& first = spectrum.points.front();
        if (first.type == SpectrumPointBandStart && spectrum.points.size() == 2)
            consider((first.wavelength + spectrum.points[1].wavelength) / 2);
        else if (first.type == SpectrumPointLine)
            for (const SpectrumPoint& p : spectrum.points)
                consider(p.wavelength);
    }
    return result;
}

double meanEmissionWavelength(const json& lightPath)
{
    const json* filters = member(lightPath, "m_pFilter_dic");
    if (!filters || !filters->is_object())
        return 0.0;

    std::vector<EmissionFilter> emission;
    std::vector<OpticalFilterSpectrum> excitation;
    for (const auto& filter : *filters) {
        if (const json* e = member(filter, "m_EmissionSpectrum_dic"))
            emission.push_back({placementOf(filter), spectrumOf(*e)});
        if (const json* x = member(filter, "m_ExcitationSpectrum_dic"))
            excitation.push_back(spectrumOf(*x));
    }

    double wavelength = 0.0;
    if (directEmissionWavelength(emission, wavelength))
        return wavelength;

    // Both start empty, so the first spectrum combined into each is taken over unchanged and the
    // following ones narrow it.
    OpticalFilterSpectrum combinedExcitation;
    OpticalFilterSpectrum combinedEmission;
    for (std::size_t k = 0; k < emission.size(); ++k) {
        // Fewer excitation than emission spectra: the missing ones count as absent.
        if (k < excitation.size() && !excitation[k].points.empty())
            combinedExcitation.combine(excitation[k]);
        const OpticalFilterSpectrum& e = emission[k].spectrum;
        if (!e.points.empty() && boundsMidpoint(e) > 0)
            combinedEmission.combine(e);
    }

    const auto& xc = combinedExcitation.points;
    const auto& ec = combinedEmission.points;
    // Looks for the first emission line or band start above the excitation's first closing point.
    // If the excitation closes at 490 and the emission has bands 410 to 450 and 510 to 550, the
    // answer is 530.
    for (const SpectrumPoint& xp : xc) {
        if (!isType(xp, SpectrumPointBandEnd, SpectrumPointLine))
            continue;
        for (std::size_t i = 0; i < ec.size(); ++i) {
            const SpectrumPoint& ep = ec[i];
            if (!isType(ep, SpectrumPointLine, SpectrumPointBandStart) || !(ep.wavelength > xp.wavelength))
                continue;
            if (ep.type == SpectrumPointLine)
                return ep.wavelength;
            // A band start that is the last point gives its own wavelength, which also keeps i + 1
            // within the list.
            return i + 1 < ec.size() ? (ep.wavelength + ec[i + 1].wavelength) / 2 : ep.wavelength;
        }
        break; // only the first closing point of the excitation counts
    }
    // Nothing in the emission opens above the excitation: a leading line or range point is used as
    // it is, otherwise the middle of the first two points, so a band from 410 to 450 gives 430.
    if (ec.empty())
        return 0.0;
    if (isType(ec.front(), SpectrumPointLine, SpectrumPointRangeStart))
        return ec.front().wavelength;
    if (ec.size() < 2)
        return 0.0;
    return (ec[0].wavelength + ec[1].wavelength) / 2;
}

void readWavelengths(json& channel, const json& plane, unsigned index)
{
    const std::uint32_t components = valueOr<std::uint32_t>(plane, "uiCompCount_u32", 1);
    const json* probe = member(plane, "pFluorescentProbe_dic");
    const json* excitationSpectrum = probe ? member(*probe, "m_ExcitationSpectrum_dic") : nullptr;
    const json* emissionSpectrum = probe ? member(*probe, "m_EmissionSpectrum_dic") : nullptr;
    const json* lightPath = member(plane, "pFilterPath_dic");

    double emission = 0.0;
    double excitation = 0.0;
    // With three components the emission is fixed by index and the probe's emission spectrum is
    // not used; an index of 3 or more gives 0.
    if (components == 3) {
        static const double rgbEmission[] = {420.0, 515.0, 590.0};
        emission = index < 3 ? rgbEmission[index] : 0.0;
        if (excitationSpectrum)
            excitation = peakOrCentroid(*excitationSpectrum);
        // The probe comes first, then the light path, and as a last resort the emission wavelength
        // itself.
        if (excitation == 0.0) {
            if (lightPath)
                excitation = closestExcitationWavelength(emission, *lightPath);
            if (excitation == 0.0)
                excitation = emission;
        }
    } else {
        if (excitationSpectrum)
            excitation = peakOrCentroid(*excitationSpectrum);
        if (emissionSpectrum)
            emission = peakOrCentroid(*emissionSpectrum);
        // Emission is settled before the excitation fallback, because closestExcitationWavelength
        // ranks its candidates against it.
        if (emission == 0.0 && lightPath)
            emission = meanEmissionWavelength(*lightPath);
        if (excitation == 0.0 && lightPath)
            excitation = closestExcitationWavelength(emission, *lightPath);
    }
    // A wavelength that was not found leaves its key in channel untouched instead of storing 0.
    if (emission > 0)
        channel["emissionLambdaNm"] = emission;
    if (excitation > 0)
        channel["excitationLambdaNm"] = excitation;
}

} // namespace Kiv::JsonMetadata
