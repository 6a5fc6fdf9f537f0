// Base64 encoder and lenient decoder.
#include "legacy/Base64Coder.h"

#include "legacy/CQxStringA.h"

#include <cstring>
#include <limits>

namespace KivLegacy {

namespace {

// Converts between bytes and Base64 text using two buffers owned by the object, one for raw bytes
// and one for text. Encode() copies its input into the byte buffer and then fills the text buffer;
// the decode calls first store the text without blanks and then fill the byte buffer. Either
// direction therefore overwrites both buffers, and results fetched earlier through DecodedBuffer()
// or EncodedBuffer() must be copied before the next call.
constexpr const char* Alphabet = Base64Coder::Alphabet;
constexpr char PadChar = Base64Coder::PadChar;
constexpr unsigned long long BufferStep = 4096;
// One below the unsigned int maximum, so that a text length and its terminator together still fit
// that type.
constexpr unsigned long long MaxEncodedChars = std::numeric_limits<unsigned int>::max() - 1ULL;

// Rounds up to a multiple of 4096 that is strictly greater than n: 0 gives 4096, 4095 gives 4096
// and 4096 gives 8192.
unsigned long long roundedCapacity(unsigned long long n) { return (n + BufferStep) / BufferStep * BufferStep; }

} // namespace

Base64Coder::Base64Coder() = default;
Base64Coder::~Base64Coder() = default;

void Base64Coder::AllocEncode(unsigned long long capacity)
{
    // A buffer that is large enough is reused and never shrinks. Clearing all of it is what
    // terminates the text, since no later step writes a zero.
    if (m_nEBufCapacity < capacity || !m_pEBuffer) {
        const unsigned long long size = roundedCapacity(capacity);
        m_pEBuffer = std::make_unique<char[]>(size);
        m_nEBufCapacity = size;
    }
    std::memset(m_pEBuffer.get(), 0, m_nEBufCapacity);
    m_nEBufLen = 0;
}

void Base64Coder::AllocDecode(unsigned long long capacity)
{
    // Capacity equal to the request is accepted, so decoded bytes may fill the buffer with no zero
    // after them. Readers must use the length.
    if (m_nDBufCapacity < capacity || !m_pDBuffer) {
        const unsigned long long size = roundedCapacity(capacity);
        m_pDBuffer = std::make_unique<unsigned char[]>(size);
        m_nDBufCapacity = size;
    }
    std::memset(m_pDBuffer.get(), 0, m_nDBufCapacity);
    m_nDBufLen = 0;
}

void Base64Coder::SetDecodeBuffer(const unsigned char* bytes, unsigned long long length)
{
    if (!bytes)
        length = 0;
    // This clears or replaces the old buffer before the copy, so bytes must not point into it.
    AllocDecode(length);
    if (length > 0)
        std::memcpy(m_pDBuffer.get(), bytes, length);
    m_nDBufLen = length;
}

void Base64Coder::SetEncodeBufferA(const char* text, unsigned long long length)
{
    if (!text)
        length = 0;
    unsigned long long kept = 0;
    // The first pass counts what survives the filter so that the buffer is sized once; the second
    // copies with the same test. "QU JD" followed by CR and LF has 7 characters, of which 4 are
    // kept.
    for (unsigned long long i = 0; i < length; ++i)
        kept += IsBadMimeChar(static_cast<unsigned char>(text[i])) ? 0 : 1;
    if (kept > MaxEncodedChars)
        kept = MaxEncodedChars;
    AllocEncode(kept + 1);
    unsigned long long at = 0;
    // The limit on at matters when kept was capped: the text is then cut off there instead of
    // overrunning the buffer.
    for (unsigned long long i = 0; i < length && at < kept; ++i) {
        const auto ch = static_cast<unsigned char>(text[i]);
        if (!IsBadMimeChar(ch))
            m_pEBuffer[at++] = static_cast<char>(ch);
    }
    m_nEBufLen = static_cast<unsigned int>(at);
}

void Base64Coder::SetEncodeBufferW(const wchar_t* text, unsigned long long length)
{
    if (!text)
        length = 0;
    // Only the low byte of each wide character carries Base64.
    unsigned long long kept = 0;
    for (unsigned long long i = 0; i < length; ++i)
        kept += IsBadMimeChar(static_cast<unsigned char>(text[i] & 0xFF)) ? 0 : 1;
    if (kept > MaxEncodedChars)
        kept = MaxEncodedChars;
    AllocEncode(kept + 1);
    unsigned long long at = 0;
    for (unsigned long long i = 0; i < length && at < kept; ++i) {
        const auto ch = static_cast<unsigned char>(text[i] & 0xFF);
        if (!IsBadMimeChar(ch))
            m_pEBuffer[at++] = static_cast<char>(ch);
    }
    m_nEBufLen = static_cast<unsigned int>(at);
}

void Base64Coder::Encode(const unsigned char* bytes, unsigned long long length)
{
    SetDecodeBuffer(bytes, length);
    const unsigned long long groups = (m_nDBufLen + 2) / 3;
    // Too much input leaves an empty text of length 0 rather than a wrapped length. The check also
    // precedes the multiplications below, keeping them in range.
    if (groups > MaxEncodedChars / 4) {
        AllocEncode(0);
        return;
    }
    // Four characters per started group of three bytes, plus the terminator. For 5 bytes that is 2
    // groups and 9 characters; twice the length is 10, so 10 is requested.
    const unsigned long long needed = groups * 4 + 1;
    const unsigned long long twice = m_nDBufLen * 2;
    AllocEncode(twice > needed ? twice : needed);
    EncodeToBuffer();
}

void Base64Coder::DecodeA(const CQxStringA& text)
{
    const std::string copy = text.ToStdString();
    DecodeA(copy.data(), copy.size());
}

void Base64Coder::DecodeA(const char* text, unsigned long long length)
{
    SetEncodeBufferA(text, length);
    DecodeToBuffer();
}

void Base64Coder::DecodeW(const wchar_t* text)
{
    unsigned long long length = 0;
    // A null pointer counts as empty text; otherwise the text must end with a zero character.
    while (text && text[length] != 0)
        ++length;
    SetEncodeBufferW(text, length);
    DecodeToBuffer();
}

const unsigned char* Base64Coder::DecodedBuffer(unsigned long long* length) const
{
    if (length)
        *length = m_nDBufLen;
    // The object keeps ownership, and the pointer is null if nothing has been encoded or decoded
    // yet.
    return m_pDBuffer.get();
}

const char* Base64Coder::EncodedBuffer(unsigned int* length) const
{
    if (length)
        *length = m_nEBufLen;
    return m_pEBuffer.get();
}

void Base64Coder::EncodeRaw(const TempBucket& bytes, char* out) const
{
    // Splits 24 bits into four 6-bit indexes; the mask 63 drops bits already used by the previous
    // character. Bytes 77, 97, 110 give indexes 19, 22, 5, 46.
    const unsigned b0 = bytes.nData[0];
    const unsigned b1 = bytes.nData[1];
    const unsigned b2 = bytes.nData[2];
    out[0] = Alphabet[b0 >> 2];
    out[1] = Alphabet[((b0 << 4) | (b1 >> 4)) & 63];
    out[2] = Alphabet[((b1 << 2) | (b2 >> 6)) & 63];
    out[3] = Alphabet[b2 & 63];
}

void Base64Coder::EncodeToBuffer()
{
    const unsigned char* in = m_pDBuffer.get();
    char* out = m_pEBuffer.get();
    unsigned long long at = 0;
    TempBucket bucket;
    const unsigned long long whole = m_nDBufLen / 3 * 3;
    for (unsigned long long i = 0; i < whole; i += 3) {
        bucket.Clear();
        std::memcpy(bucket.nData, in + i, 3);
        bucket.nSize = 3;
        EncodeRaw(bucket, out + at);
        at += 4;
    }
    const unsigned long long rest = m_nDBufLen - whole;
    if (rest > 0) {
        // EncodeRaw() reads three bytes whatever nSize says, so the characters without input
        // behind them are overwritten with padding. One leftover byte yields two characters and
        // two pads, two bytes yield three and one.
        bucket.Clear();
        std::memcpy(bucket.nData, in + whole, rest);
        bucket.nSize = static_cast<unsigned char>(rest);
        EncodeRaw(bucket, out + at);
        out[at + 3] = PadChar;
        if (rest == 1)
            out[at + 2] = PadChar;
        at += 4;
    }
    m_nEBufLen = static_cast<unsigned int>(at);
}

void Base64Coder::DecodeRaw(const TempBucket& values, TempBucket& bytes) const
{
    // The inverse of EncodeRaw(): values 19, 22, 5, 46 give back 77, 97, 110. The masks keep any
    // table value within 6 bits.
    const unsigned s0 = values.nData[0] & 63;
    const unsigned s1 = values.nData[1] & 63;
    const unsigned s2 = values.nData[2] & 63;
    const unsigned s3 = values.nData[3] & 63;
    bytes.nData[0] = static_cast<unsigned char>(((s0 << 2) | ((s1 >> 4) & 3)) & 0xFF);
    bytes.nData[1] = static_cast<unsigned char>(((s1 << 4) | ((s2 >> 2) & 15)) & 0xFF);
    bytes.nData[2] = static_cast<unsigned char>(((s2 << 6) | (s3 & 63)) & 0xFF);
    bytes.nData[3] = 0;
    bytes.nSize = 3;
}

void Base64Coder::DecodeToBuffer()
{
    // One byte per character is ample, as four characters yield at most three bytes.
    AllocDecode(m_nEBufLen);
    const char* in = m_pEBuffer.get();
    unsigned char* out = m_pDBuffer.get();
    unsigned long long at = 0;
    TempBucket values;
    TempBucket bytes;
    const unsigned long long whole = m_nEBufLen / 4 * 4;
    const unsigned long long rest = m_nEBufLen - whole;
    for (unsigned long long i = 0; i < m_nEBufLen; i += 4) {
        const unsigned long long present = i < whole ? 4 : rest;
        values.Clear();
        for (unsigned long long k = 0; k < present; ++k)
            values.nData[k] = m_DecodeTable[static_cast<unsigned char>(in[i + k])];
        unsigned pads = 0;
        // A pad in third place ends the group, so the fourth value is dropped too and one byte
        // remains. Decoding continues with the next group, so padded pieces placed one after
        // another all decode.
        if (present > 2 && values.nData[2] == PadValue) {
            values.nData[2] = values.nData[3] = 0;
            pads = present == 4 ? 2 : 1;
        } else if (present > 3 && values.nData[3] == PadValue) {
            values.nData[3] = 0;
            pads = 1;
        }
        DecodeRaw(values, bytes);
        // A short last group carries one byte less than its characters.
        const unsigned long long yielded = (present == 4 ? 3 : present - 1) - pads;
        std::memcpy(out + at, bytes.nData, yielded);
        at += yielded;
    }
    m_nDBufLen = at;
}

// Drops the control codes 7 to 13, which include tab, line feed and carriage return, and the
// space. Other characters, the pad among them, stay and count towards the groups of four.
bool Base64Coder::IsBadMimeChar(unsigned char ch) const { return (ch >= 7 && ch <= 13) || ch == 32; }

} // namespace KivLegacy
