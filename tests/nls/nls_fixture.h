// Test support for the text operations: a temporary workstation in a chosen code page, with
// platform calls failed while the text state is filled afresh for it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/faults.h"
#include "core/journal.h"
#include "nls/nls.h"
#include "support/programs.h"
#include "support/textstate.h"

namespace nlstest {

struct Fault {
    std::string_view service;
    int64_t result;
};

inline const int64_t FAILED = ERROR_NLS_NO_COUNTRY_FILE;

// The states the text tables run in: single-byte 850, double-byte 932 (lead bytes 81-9F and
// E0-FC), and 850 whose case mapping failed at start.
enum class State { SingleByte,
                   DoubleByte,
                   NoCaseMap };

// The platform calls taken from the journal, each as "service(arguments)".
inline std::vector<std::string> JournalCalls()
{
    std::vector<std::string> calls;
    for (const wks::JournalEntry &entry : wks::JournalTake())
        calls.push_back(entry.service + "(" + entry.arguments + ")");
    return calls;
}

// The text state as the program has it after start in codePage, with the faults armed for
// the start only; the calls the start made are kept, in order.
class NlsStart {
public:
    explicit NlsStart(const char *codePage, const std::vector<Fault> &faults = {})
    {
        wks::FaultReset();
        for (const Fault &fault : faults)
            wks::FaultInject(fault.service, 1, fault.result);
        wks::JournalStart();
        testsupport::StartTextState(codePage);
        wks::JournalStop();
        callsAtStart_ = JournalCalls();
        wks::FaultReset();
    }
    explicit NlsStart(State state)
        : NlsStart(state == State::DoubleByte ? "932" : "850",
                   state == State::NoCaseMap ? std::vector<Fault>{{"DosMapCase", FAILED}}
                                             : std::vector<Fault>{})
    {
    }
    ~NlsStart()
    {
        wks::FaultReset();
        unsetenv("WKS_CODEPAGE");
    }
    NlsStart(const NlsStart &) = delete;
    NlsStart &operator=(const NlsStart &) = delete;

    const std::vector<std::string> &CallsAtStart() const { return callsAtStart_; }

private:
    testsupport::TempHome home_; // made before the body runs: it clears WKS_CODEPAGE
    std::vector<std::string> callsAtStart_;
};

} // namespace nlstest
