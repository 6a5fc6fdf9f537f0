// Routes legacy error messages to standard output or to an installed sink.
#include "legacy/CQxDiagnostics.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

namespace KivLegacy {

namespace {

struct Channel {
    std::mutex mutex;
    CQxDiagnostics::Sink sink;
};

// Never destroyed: messages may still come from other static objects at exit.
Channel& channel()
{
    static Channel* const shared = new Channel;
    return *shared;
}

// Lenient: a message must always come out, whatever characters it carries.
std::string toUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (const wchar_t wch : text) {
        auto ch = static_cast<std::uint32_t>(wch);
        if (ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF))
            ch = 0xFFFD;
        if (ch < 0x80) {
            out += static_cast<char>(ch);
        } else if (ch < 0x800) {
            out += static_cast<char>(0xC0 | (ch >> 6));
            out += static_cast<char>(0x80 | (ch & 0x3F));
        } else if (ch < 0x10000) {
            out += static_cast<char>(0xE0 | (ch >> 12));
            out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (ch & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (ch >> 18));
            out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (ch & 0x3F));
        }
    }
    return out;
}

} // namespace

void CQxDiagnostics::Print(const std::wstring& message)
{
    Channel& ch = channel();
    Sink sink;
    {
        std::lock_guard<std::mutex> lock(ch.mutex);
        sink = ch.sink;
    }
    if (sink) {
        sink(message);
        return;
    }
    // Narrow output only: a wide write would fix the stream's orientation for everyone else.
    const std::string line = toUtf8(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

CQxDiagnostics::Sink CQxDiagnostics::SetSink(Sink sink)
{
    Channel& ch = channel();
    std::lock_guard<std::mutex> lock(ch.mutex);
    Sink previous = std::move(ch.sink);
    ch.sink = std::move(sink);
    return previous;
}

} // namespace KivLegacy
