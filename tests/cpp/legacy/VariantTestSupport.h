// Helpers for the variant tests: capture of the legacy diagnostics while a test runs.
#pragma once

#include "legacy/CQxDiagnostics.h"

#include <string>
#include <vector>

namespace VariantTest {

// Collects every message printed while it lives, instead of letting it reach standard output.
class CapturedMessages {
public:
    CapturedMessages()
    {
        m_previous = KivLegacy::CQxDiagnostics::SetSink([this](const std::wstring& m) { m_messages.push_back(m); });
    }
    ~CapturedMessages() { KivLegacy::CQxDiagnostics::SetSink(m_previous); }
    CapturedMessages(const CapturedMessages&) = delete;
    CapturedMessages& operator=(const CapturedMessages&) = delete;

    const std::vector<std::wstring>& all() const { return m_messages; }
    bool empty() const { return m_messages.empty(); }
    bool has(const std::wstring& message) const
    {
        for (const auto& m : m_messages)
            if (m == message)
                return true;
        return false;
    }
    void clear() { m_messages.clear(); }

private:
    KivLegacy::CQxDiagnostics::Sink m_previous;
    std::vector<std::wstring> m_messages;
};

} // namespace VariantTest
