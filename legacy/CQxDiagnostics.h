// The one channel for the legacy classes' error messages: standard output by default, so that
// a host can reroute them in a single place.
#pragma once

#include <functional>
#include <string>

namespace KivLegacy {

class CQxDiagnostics {
public:
    using Sink = std::function<void(const std::wstring& message)>;

    // Prints one message as a line (UTF-8) on standard output, or hands it to the sink.
    static void Print(const std::wstring& message);
    // Installs a sink (an empty one restores standard output); returns the previous sink.
    static Sink SetSink(Sink sink);
};

} // namespace KivLegacy
