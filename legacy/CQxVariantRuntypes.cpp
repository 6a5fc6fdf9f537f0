// The library's record runtypes: member names, order, kinds and defaults of the legacy records.
#include "legacy/CQxVariant.h"

#include <cstring>
#include <initializer_list>

namespace KivLegacy {

namespace {

// These short builders put the name first and leave the default optional, so the tables below read
// as member lists. The parameter type fixes the member's kind, whatever the type of the literal
// passed in.
CQxVariant i32(const wchar_t* name, qx_int32 value = 0) { return CQxVariant(value, name); }
// Kinds follow the builder, not the prefix of the member name: eType is unsigned here, while
// eTimeSource further down is built with i32.
CQxVariant u32(const wchar_t* name, qx_uint32 value = 0) { return CQxVariant(value, name); }
// Takes no default because its one use, uiModalityMask, starts at 0.
CQxVariant u64(const wchar_t* name) { return CQxVariant(qx_uint64(0), name); }
CQxVariant dbl(const wchar_t* name, double value = 0.0) { return CQxVariant(value, name); }
CQxVariant bln(const wchar_t* name, bool value = false) { return CQxVariant(value, name); }
CQxVariant str(const wchar_t* name) { return CQxVariant(CQxStringW(), name); }
CQxVariant bytes(const wchar_t* name) { return CQxVariant(CQxByteArray(), name); }
// Says only that the member is a list. The kind of its elements is not part of these definitions.
CQxVariant list(const wchar_t* name) { return CQxVariant(CQxListVariant(), name); }
// A member that is itself a record, given by runtype name. Each record named this way is defined
// earlier in the registration order, and that order must be kept: a sample lookup for a name not
// yet registered prints an error and returns an undefined variant.
CQxVariant rec(const char* runType, const wchar_t* name) { return CQxVariant(CQxVariantRunType(runType), name); }

// Builds a named list from the members and registers it. The first definition of a name wins: an
// identical repeat changes nothing, and a different one prints an error and is dropped. The result
// code is ignored here, so that message is the only sign of a conflict. Members are compared by
// position, so their order is part of the definition, and a new name takes the next index, so
// inserting a record shifts the index of later ones.
void define(const wchar_t* name, std::initializer_list<CQxVariant> members)
{
    CQxVariant::RegisterRunType(CQxVariant::CreateStruct(name, members));
}

// Contains no nested records, so it can run first. RQxCameraSetting needs RQxIRect from here.
void definePoints()
{
    define(L"RQxIPoint", {i32(L"x"), i32(L"y")});
    define(L"RQxDPoint", {dbl(L"x"), dbl(L"y")});
    define(L"RQxDSize", {dbl(L"cx"), dbl(L"cy")});
    define(L"RQxISize", {i32(L"cx"), i32(L"cy")});
    // Stored as edges, not as origin and size; the order is left, top, right, bottom.
    define(L"RQxIRect", {i32(L"left"), i32(L"top"), i32(L"right"), i32(L"bottom")});
    define(L"RQxDRect", {dbl(L"left"), dbl(L"top"), dbl(L"right"), dbl(L"bottom")});
}

void defineExperimentLoops()
{
    // Must stay first in this function, since the time and position loops below embed it. dStep is
    // the one member with a non-zero default.
    define(L"RQxExperiment.RQxExpAutoFocus",
           {u32(L"eType"), dbl(L"dStep", 1.0), dbl(L"dRange"), dbl(L"dPrecision"), dbl(L"dSpeed"), dbl(L"dOffset"),
            list(L"aFocusPlane"), u32(L"uiFlags"), i32(L"iFocusCriterion"), str(L"sZDrive"), str(L"wszOptConf"),
            str(L"wszPreferedAFChannel")});
    // The same autofocus record appears twice under different member names, giving two independent
    // values. dIncubationDuration starts at -1.0, so a fresh record is not all zero.
    define(L"RQxExperiment.RQxExpTimeLoop",
           {u32(L"uiCount"), dbl(L"dStart"), dbl(L"dPeriod"), dbl(L"dDuration"), dbl(L"dMinPeriodDiff"),
            dbl(L"dMaxPeriodDiff"), dbl(L"dAvgPeriodDiff"), str(L"wsPhaseName"),
            rec("RQxExperiment.RQxExpAutoFocus", L"sAutoFocusBeforePeriod"),
            rec("RQxExperiment.RQxExpAutoFocus", L"sAutoFocusBeforeCapture"), u32(L"uiLoopType"), u32(L"uiGroup"),
            u32(L"uiStimulationCount"), u32(L"uiTreatment"), dbl(L"dIncubationDuration", -1.0), bln(L"bDurationPref"),
            bytes(L"pIncubationData"), str(L"wsInterfaceName")});
    // Both counts are separate numbers. Nothing in the definition ties them to the lengths of the
    // lists, so code that fills the record must keep them in step.
    define(L"RQxExperiment.RQxExpNETimeLoop",
           {u32(L"uiCount"), u32(L"uiPeriodCount"), list(L"pPeriod"), list(L"pSubLoops"),
            rec("RQxExperiment.RQxExpAutoFocus", L"sAutoFocusBeforePeriod"),
            rec("RQxExperiment.RQxExpAutoFocus", L"sAutoFocusBeforeCapture"), list(L"szCommandBeforePeriod"),
            list(L"szCommandAfterPeriod"), list(L"pPeriodValid")});
    // dPosX, dPosY, dPosZ and dZEFOffset are lists in spite of their prefix, while dReferenceX and
    // dReferenceY are single doubles.
    define(L"RQxExperiment.RQxExpXYPosLoop",
           {u32(L"uiCount"), list(L"dPosX"), list(L"dPosY"), bln(L"bUseZ"), list(L"dPosZ"), list(L"dZEFOffset"),
            rec("RQxExperiment.RQxExpAutoFocus", L"sAutoFocusBeforeCapture"), list(L"pPosName"), str(L"sZDevice"),
            bln(L"bRelativeXY"), dbl(L"dReferenceX"), dbl(L"dReferenceY"), bln(L"bRedefineAfterZEF"),
            bln(L"bRedefineAfterAutoFocus"), bln(L"bKeepZEFOn"), bln(L"bSplitMultipoints"), bln(L"bUseAFPlane")});
    // The large image counts start at 1, so rows times columns gives 1 for a fresh record, not 0.
    define(L"RQxExperiment.RQxExpXYDiscrLoop",
           {u32(L"uiCount"), list(L"uiRow"), list(L"uiCol"), bln(L"bUseZ"), list(L"dPosZ"), u32(L"uiLargeImageRows", 1),
            u32(L"uiLargeImageCols", 1)});
    // dZStep and dTIRFZEFOffset default to -1.0, the other numbers to 0.
    define(L"RQxExperiment.RQxExpZStackLoop",
           {u32(L"uiCount"), dbl(L"dZLow"), dbl(L"dZLowZEFOffset"), dbl(L"dZHigh"), dbl(L"dZHighZEFOffset"),
            dbl(L"dZHome"), dbl(L"dZStep", -1.0), bln(L"bAbsolute"), bln(L"bTriggeredPiezo"), i32(L"iType"),
            bln(L"bZInverted"), dbl(L"dReferencePosition"), dbl(L"dTIRFPosition"), dbl(L"dTIRFZEFOffset", -1.0),
            bln(L"bTIRF"), str(L"sZDevice"), str(L"sCommandBeforeCapture"), str(L"sCommandAfterCapture")});
    define(L"RQxExperiment.RQxExpPolarLoop",
           {u32(L"uiCount"), dbl(L"dAngleStart"), dbl(L"dAngleFinish"), bln(L"bSceneRotates")});
}

// Runs after definePoints() for RQxIRect and before definePictures(), which embeds the probe,
// filter path and camera records defined here.
void defineOptics()
{
    define(L"RQxOFSpectrumPoint", {u32(L"eType"), u32(L"uiWavelength"), dbl(L"dWavelength"), dbl(L"dTValue")});
    // Defined ahead of the filter and probe records, which embed it under several member names.
    define(L"RQxOpticalFilterSpectrum", {u32(L"uiCount"), list(L"pPoint"), bln(L"bPoints")});
    define(L"RQxOpticalFilter", {str(L"m_sName"), u32(L"m_ePlacement"), u32(L"m_eNature"), u32(L"m_eSpctType"),
                                 u32(L"m_uiColor"), rec("RQxOpticalFilterSpectrum", L"m_ExcitationSpectrum"),
                                 rec("RQxOpticalFilterSpectrum", L"m_EmissionSpectrum"),
                                 rec("RQxOpticalFilterSpectrum", L"m_MirrorSpectrum"), str(L"m_wcUxName")});
    // The filters sit in a plain list, so the definition does not require its elements to be
    // RQxOpticalFilter records.
    define(L"RQxOpticalFilterPath", {str(L"m_sDescr"), u32(L"m_uiCount"), list(L"m_pFilter")});
    define(L"RQxFluorescentProbe",
           {str(L"m_sName"), u32(L"m_uiColor"), rec("RQxOpticalFilterSpectrum", L"m_ExcitationSpectrum"),
            rec("RQxOpticalFilterSpectrum", L"m_EmissionSpectrum")});
    // One exposure, offset, gain and gamma group without a suffix, then one each for red, green
    // and blue. Gains, gammas and binning start at 1.0, which leaves a product unchanged;
    // exposures and offsets start at 0.
    define(L"RQxCameraSetting", {str(L"sCameraName"),
                                 dbl(L"dExposure"),
                                 i32(L"iOffset"),
                                 dbl(L"dGain", 1.0),
                                 dbl(L"dGamma", 1.0),
                                 dbl(L"dExposureRed"),
                                 i32(L"iOffsetRed"),
                                 dbl(L"dGainRed", 1.0),
                                 dbl(L"dGammaRed", 1.0),
                                 dbl(L"dExposureGreen"),
                                 i32(L"iOffsetGreen"),
                                 dbl(L"dGainGreen", 1.0),
                                 dbl(L"dGammaGreen", 1.0),
                                 dbl(L"dExposureBlue"),
                                 i32(L"iOffsetBlue"),
                                 dbl(L"dGainBlue", 1.0),
                                 dbl(L"dGammaBlue", 1.0),
                                 str(L"sCameraFormatName"),
                                 dbl(L"dCamChipSizeX"),
                                 dbl(L"dCamChipSizeY"),
                                 u32(L"uiCamPxlCountX"),
                                 u32(L"uiCamPxlCountY"),
                                 dbl(L"dCamBinningX", 1.0),
                                 dbl(L"dCamBinningY", 1.0),
                                 rec("RQxIRect", L"rcCamChipSrc"),
                                 bln(L"bFlippedUpDown"),
                                 bln(L"bFlippedLeftRight"),
                                 str(L"sSpecSettings")});
}

void definePictures()
{
    // Shared by two record versions, the older being a prefix of the newer. The counts below are
    // written by hand, so inserting or removing a member here changes both definitions and means
    // adjusting both numbers.
    const CQxVariant planeDesc[] = {u32(L"uiCompCount"),
                                    str(L"sOpticalConfigName"),
                                    list(L"sOpticalConfigFull"),
                                    u32(L"eModality"),
                                    rec("RQxFluorescentProbe", L"pFluorescentProbe"),
                                    rec("RQxOpticalFilterPath", L"pFilterPath"),
                                    rec("RQxCameraSetting", L"sCameraSetting"),
                                    dbl(L"dLampVoltage"),
                                    dbl(L"dFadingCorr"),
                                    u32(L"uiColor"),
                                    str(L"sDescription"),
                                    dbl(L"dAcqTime", -1.0)};
    // Takes the first 11 members and so leaves out dAcqTime.
    CQxVariant::RegisterRunType(CQxVariant::CreateStruct(L"RQxPicturePlaneDesc", planeDesc, 11));
    // Takes all 12. The versions have separate names, so they are separate registry entries and do
    // not conflict.
    CQxVariant::RegisterRunType(CQxVariant::CreateStruct(L"RQxPicturePlaneDescV1_1", planeDesc, 12));
    // Not an extension of the array above, so it has its own table. It also has 12 members, but
    // uiModalityMask stands in place of eModality, and the optical configuration and camera
    // members are absent.
    define(L"RQxPicturePlaneDescV1_2",
           {u32(L"uiCompCount"), u32(L"uiSampleIndex"), u64(L"uiModalityMask"),
            rec("RQxFluorescentProbe", L"pFluorescentProbe"), rec("RQxOpticalFilterPath", L"pFilterPath"),
            dbl(L"dLampVoltage"), dbl(L"dFadingCorr"), u32(L"uiColor"), str(L"sDescription"), dbl(L"dAcqTime", -1.0),
            dbl(L"dPinholeDiameter", -1.0), i32(L"iChannelSeriesIndex", -1)});
    // sPlane and sPlaneNew are both plain lists, so the record itself does not say which plane
    // description version either one holds.
    define(L"RQxPicturePlanes",
           {u32(L"uiCount"), u32(L"uiCompCount"), list(L"sPlane"), list(L"sPlaneNew"), u32(L"uiSampleCount"),
            list(L"sSampleSetting"), str(L"sDescription"), u32(L"eRepresentation")});
    // Exposure time and intensity scaling start at -1.0 and the relay zoom at 1.0.
    // matCameraToStage is a list and baScanArea a byte array, both empty at first.
    define(L"RQxSampleSettings",
           {list(L"sOpticalConfigs"), dbl(L"dExposureTime", -1.0), dbl(L"dScalingToIntensity", -1.0),
            list(L"pCameraSetting"), u32(L"uiModeFQ"), str(L"sSpecSettings"), list(L"pDeviceSetting"),
            list(L"pObjectiveSetting"), u32(L"eRepresentation"), bytes(L"baScanArea"), list(L"matCameraToStage"),
            dbl(L"dRelayLensZoom", 1.0)});
}

// Kept apart from defineExperimentLoops() because the first record here embeds RQxPicturePlanes,
// which exists only after definePictures().
void defineExperiment()
{
    // bMergeCameras, bWaitForZEF and bAskForFilter are 32-bit integers, not bools. Changing the
    // kind would change the definition.
    define(L"RQxExperiment.RQxExpSpectLoop",
           {u32(L"uiCount"), list(L"pPlaneDesc"), rec("RQxPicturePlanes", L"pPlanes"), list(L"pAutoFocus"),
            list(L"szCommandBeforeCapture"), list(L"szCommandAfterCapture"), i32(L"bMergeCameras"), i32(L"bWaitForZEF"),
            i32(L"bAskForFilter"), i32(L"iOffsetReference"), list(L"pZStackPos"), list(L"pdOffset")});
    define(L"RQxExperiment.RQxExpCustomLoop", {u32(L"uiCount"), str(L"wsDescription")});
    // Mixes both flag kinds: bStitch and bValid are integers set to 1, bControlShutter is a bool
    // set to true. uiOrder starts at the largest value a qx_uint32 can hold, and a fresh record
    // describes a 2 by 2 field.
    define(L"RQxExperiment.RQxLIDesc",
           {i32(L"iMethod"), i32(L"iXFields", 2), i32(L"iYFields", 2), dbl(L"dXmm", 1.0), dbl(L"dYmm", 1.0),
            i32(L"bStitch", 1), i32(L"bValid", 1), bln(L"bControlShutter", true), bln(L"bProgressive"),
            bln(L"bUseAFPlane"), dbl(L"dOverlap", 15.0), dbl(L"dWaitAfterMove", -10.0), u32(L"uiOrder", 4294967295u),
            u32(L"uiStitchingChannel"), str(L"sPattern"), str(L"sCamera"),
            rec("RQxExperiment.RQxExpAutoFocus", L"sAutoFocusBeforeCapture"), str(L"wsCommandBeforeCapture"),
            str(L"wsCommandAfterCapture")});
    // The dots in names such as RQxExperiment.RQxLIDesc mean nothing to the registry; this is
    // simply another key. Member spellings, bUseWatterSupply included, belong to the registered
    // definition and must stay as they are.
    define(L"RQxExperiment", {u32(L"eType"),
                              str(L"wsApplicationDesc"),
                              str(L"wsUserDesc"),
                              bytes(L"aMeasProbesBase64"),
                              str(L"wsCameraName"),
                              list(L"uLoopPars"),
                              list(L"pItemValid"),
                              rec("RQxExperiment.RQxExpAutoFocus", L"sAutoFocusBeforeLoop"),
                              str(L"wsCommandBeforeLoop"),
                              str(L"wsCommandBeforeCapture"),
                              str(L"wsCommandAfterCapture"),
                              str(L"wsCommandAfterLoop"),
                              bln(L"bControlShutter", true),
                              bln(L"bUseZEF"),
                              bln(L"bUseWatterSupply", true),
                              bln(L"bUseHWSequencer"),
                              bln(L"bUseUxRecipe"),
                              bln(L"bUseIntenzityCorrection"),
                              bln(L"bKeepObject"),
                              u32(L"uiRepeatCount"),
                              list(L"ppNextLevelEx"),
                              bln(L"bControlLight"),
                              list(L"pLargeImage"),
                              list(L"pLargeImageEx"),
                              list(L"pNIExperiment"),
                              list(L"pRecordedData"),
                              list(L"pExternalData"),
                              list(L"sParallelExperiment")});
}

void definePictureMetadata()
{
    // The part before the dot is the name of the record below, but the two full names differ, so
    // both can be registered.
    define(L"RQxPictureMetadata.RQxPictureMetadata", {str(L"wsName"), u32(L"uiIntepretation"), dbl(L"dValue")});
    // Embeds RQxPicturePlanes and RQxCameraSetting, so it must follow definePictures() and
    // defineOptics(). The four dStgLgCT members default to 1, 0, 0, 1, which is an identity
    // matrix. ePictureXAxis starts at 0 but ePictureYAxis at 1.
    define(L"RQxPictureMetadata", {dbl(L"dTimeMSec"),
                                   dbl(L"dTimeAbsolute"),
                                   i32(L"eTimeSource"),
                                   dbl(L"dXPos"),
                                   dbl(L"dYPos"),
                                   u32(L"uiRow"),
                                   u32(L"uiCol"),
                                   dbl(L"dZPos"),
                                   bln(L"bZPosAbsolute", true),
                                   dbl(L"dAngle"),
                                   rec("RQxPicturePlanes", L"sPicturePlanes"),
                                   rec("RQxCameraSetting", L"sCameraSetting"),
                                   dbl(L"dTemperK"),
                                   dbl(L"dCalibration"),
                                   dbl(L"dAspect"),
                                   bln(L"bCalibrated"),
                                   str(L"wsObjectiveName"),
                                   dbl(L"dObjectiveMag", 1.0),
                                   dbl(L"dObjectiveNA", 1.0),
                                   dbl(L"dRefractIndex1", 1.0),
                                   dbl(L"dRefractIndex2", 1.0),
                                   dbl(L"dPinholeRadius"),
                                   dbl(L"dZoom", 1.0),
                                   dbl(L"dProjectiveMag", 1.0),
                                   list(L"pPhysicalVar"),
                                   u32(L"uiPhysicalVarCount"),
                                   str(L"wsCustomData"),
                                   i32(L"ePictureXAxis"),
                                   i32(L"ePictureYAxis", 1),
                                   dbl(L"dTimeAxisCalibration"),
                                   dbl(L"dZAxisCalibration"),
                                   dbl(L"dStgLgCT11", 1.0),
                                   dbl(L"dStgLgCT12"),
                                   dbl(L"dStgLgCT21"),
                                   dbl(L"dStgLgCT22", 1.0)});
}

// Both records use only scalars, strings and plain lists, so they depend on no other record.
void defineEvents()
{
    define(L"RQxExperimentEvent", {dbl(L"dTime"), u32(L"eMeaning"), str(L"wsDescription"), str(L"wsData"), u32(L"uiID"),
                                   list(L"pStimulation")});
    // pFirstEvent is a list, although its name suggests a single item.
    define(L"RQxExperimentRecord", {str(L"wsNotes"), list(L"pFirstEvent")});
}

} // namespace

// Called from registry() with its mutex held and recordsRegistered already set. Each define()
// enters registry() again: the recursive mutex lets the same thread in, and the flag stops a
// second round from starting inside this one.
void CQxVariant::RegisterRuntypes()
{
    // The order follows the nesting: rectangles before cameras, autofocus before the loops, optics
    // before planes, planes before experiments and metadata.
    definePoints();
    defineExperimentLoops();
    defineOptics();
    definePictures();
    defineExperiment();
    definePictureMetadata();
    defineEvents();
    // The records from the autofocus on are registered a second time, as they always were;
    // the definitions are identical, so the registry keeps what it has.
    defineExperimentLoops();
    // Repeats add no entries and use up no indexes, so the numbering from the first pass stands.
    // The points and picture metadata are not repeated.
    defineOptics();
    definePictures();
    defineExperiment();
    defineEvents();
}

} // namespace KivLegacy
