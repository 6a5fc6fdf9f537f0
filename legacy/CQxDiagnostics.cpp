// Routes legacy error messages to standard output or to an installed sink.
#include "legacy/CQxDiagnostics.h"

#include "io/StringConversions.h"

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
        const auto ch = static_cast<char32_t>(wch);
        const bool encodable = ch <= 0x10FFFF && !(ch >= 0xD800 && ch <= 0xDFFF);
        Kiv::StringConversions::appendUtf8(out, encodable ? ch : U'\uFFFD');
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
