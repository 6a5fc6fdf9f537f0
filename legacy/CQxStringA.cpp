// Narrow instantiation of the legacy string core.
#include "legacy/CQxStringA.h"

#include "legacy/CQxStringTImpl.h"

namespace KivLegacy {

template class CQxStringT<CQxStringA, char>;

} // namespace KivLegacy
