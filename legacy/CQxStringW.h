// Legacy wide string: 32-bit code points with shared, copy-on-write buffers.
#pragma once

#include "legacy/CQxStringT.h"

#include <string>

namespace KivLegacy {

class CQxStringW final : public CQxStringT<CQxStringW, wchar_t> {
public:
    using CQxStringT::CQxStringT;
    using CQxStringT::operator=;

    std::string GetUtf8() const;
};

} // namespace KivLegacy
