// UTF-8 encoding of legacy wide text and case-blind wide comparison.
#pragma once

namespace KivLegacy {

class CQxStringA;

class CQxStringUtils {
public:
    // Replaces out with the UTF-8 form of text; characters above U+10FFFF become '!'
    // and make the result false. Surrogate values are encoded as they stand.
    static bool WtoUTF8(const wchar_t* text, CQxStringA& out);
};

// Difference of the first pair of characters that differ after lower-casing, or 0.
int kiv_wcsicmp(const wchar_t* a, const wchar_t* b);

} // namespace KivLegacy
