// Legacy narrow string, always UTF-8, with shared, copy-on-write buffers; byte order compares.
#pragma once

#include "legacy/CQxStringT.h"

namespace KivLegacy {

class CQxStringA final : public CQxStringT<CQxStringA, char> {
public:
    using CQxStringT::CQxStringT;
    using CQxStringT::operator=;
};

} // namespace KivLegacy
