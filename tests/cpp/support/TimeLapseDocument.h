// The raw metadata document of a small time-lapse of 16-bit mono frames, as tests hand it to
// the library's container writer.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace vxqtest {

// `compression` is the container's code (0 zlib, 2 none); `label` is the file's description.
inline nlohmann::json timeLapseDocument(long long width, long long height, std::uint32_t frames, int compression,
                                        const std::string& label)
{
    return {
        {"Attributes_dic",
         {{"uiWidth_u32", width},
          {"uiHeight_u32", height},
          {"uiComp_u32", 1},
          {"uiBpcInMemory_u32", 16},
          {"uiBpcSignificant_u32", 16},
          {"uiSequenceCount_u32", frames},
          {"eCompression_i32", compression},
          {"dCompressionParam_dbl", 0.0}}},
        {"Experiment_dic", {{"eType_u32", 1}, {"uLoopPars_dic", {{"uiCount_u32", frames}, {"dPeriod_dbl", 100.0}}}}},
        {"Metadata_dic", {{"dCalibration_dbl", 0.5}, {"bCalibrated_bol", true}}},
        {"TextInfo_dic", {{"TextInfoItem_5_str", label}}}};
}

} // namespace vxqtest
