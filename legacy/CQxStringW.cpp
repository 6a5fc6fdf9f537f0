// Wide instantiation of the legacy string core and its UTF-8 accessor.
#include "legacy/CQxStringW.h"

#include "legacy/CQxStringTImpl.h"
#include "io/StringConversions.h"

namespace KivLegacy {

template class CQxStringT<CQxStringW, wchar_t>;

std::string CQxStringW::GetUtf8() const { return Kiv::StringConversions::wstring_to_utf8(ToStdString()); }

} // namespace KivLegacy
