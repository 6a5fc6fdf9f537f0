// All functions of Kiv::JsonMetadata: raw metadata and the documents computed from it.
#pragma once

#include "metadata/JsonAttributes.h"
#include "metadata/JsonCopy.h"
#include "metadata/JsonExperiment.h"
#include "metadata/JsonExperimentLoops.h"
#include "metadata/JsonNaming.h"
#include "metadata/JsonRawMetadata.h"
#include "metadata/JsonTextInfo.h"
#include "metadata/FrameMetadata.h"
#include "metadata/GlobalMetadata.h"
#include "metadata/OpticalFilterSpectrum.h"
