// Base64 with padding (standard alphabet, no line breaks) for byte payloads in text forms.
// Decoding skips control whitespace and never fails; buffers are owned and reused by the coder.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace KivLegacy {

class CQxStringA;

namespace Base64Detail {

constexpr const char* Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char PadChar = '=';
constexpr unsigned char PadValue = 255;
constexpr unsigned char BadValue = 254;

// Alphabet characters (with or without the high bit) map to their value, the pad
// character to PadValue, everything else to BadValue.
constexpr std::array<unsigned char, 256> makeDecodeTable()
{
    std::array<unsigned char, 256> table{};
    for (auto& entry : table)
        entry = BadValue;
    for (unsigned value = 0; value < 64; ++value) {
        const auto ch = static_cast<unsigned char>(Alphabet[value]);
        table[ch] = static_cast<unsigned char>(value);
        table[ch | 0x80] = static_cast<unsigned char>(value);
    }
    table[static_cast<unsigned char>(PadChar)] = PadValue;
    table[static_cast<unsigned char>(PadChar) | 0x80] = PadValue;
    return table;
}

} // namespace Base64Detail

class Base64Coder {
public:
    static constexpr const char* Alphabet = Base64Detail::Alphabet;
    static constexpr char PadChar = Base64Detail::PadChar;
    static constexpr unsigned char PadValue = Base64Detail::PadValue;
    static constexpr unsigned char BadValue = Base64Detail::BadValue;
    static constexpr std::array<unsigned char, 256> m_DecodeTable = Base64Detail::makeDecodeTable();

    Base64Coder();
    virtual ~Base64Coder();
    Base64Coder(const Base64Coder&) = delete;
    Base64Coder& operator=(const Base64Coder&) = delete;

    virtual void Encode(const unsigned char* bytes, unsigned long long length);
    virtual void DecodeA(const CQxStringA& text);
    virtual void DecodeA(const char* text, unsigned long long length);
    virtual void DecodeW(const wchar_t* text);
    // Valid until the next call on this coder.
    virtual const unsigned char* DecodedBuffer(unsigned long long* length) const;
    virtual const char* EncodedBuffer(unsigned int* length) const;
    virtual void AllocEncode(unsigned long long capacity);
    virtual void AllocDecode(unsigned long long capacity);
    virtual void SetEncodeBufferA(const char* text, unsigned long long length);
    virtual void SetEncodeBufferW(const wchar_t* text, unsigned long long length);
    virtual void SetDecodeBuffer(const unsigned char* bytes, unsigned long long length);

protected:
    struct TempBucket {
        unsigned char nData[4];
        unsigned char nSize;
        void Clear()
        {
            nData[0] = nData[1] = nData[2] = nData[3] = 0;
            nSize = 0;
        }
    };

    virtual void EncodeToBuffer();
    virtual void DecodeToBuffer();
    // Three bytes of the bucket become four alphabet characters at out.
    virtual void EncodeRaw(const TempBucket& bytes, char* out) const;
    // Four 6-bit values become three bytes.
    virtual void DecodeRaw(const TempBucket& values, TempBucket& bytes) const;
    virtual bool IsBadMimeChar(unsigned char ch) const;

private:
    std::unique_ptr<unsigned char[]> m_pDBuffer;
    unsigned long long m_nDBufLen = 0;
    unsigned long long m_nDBufCapacity = 0;
    std::unique_ptr<char[]> m_pEBuffer;
    unsigned int m_nEBufLen = 0;
    unsigned long long m_nEBufCapacity = 0;
};

} // namespace KivLegacy
