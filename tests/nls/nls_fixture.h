// Test support for the text operations: a temporary workstation in a chosen code page, with
// platform calls failed while the text state is filled afresh for it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/faults.h"
#include "nls/nls.h"
#include "support/programs.h"

namespace nlstest {

struct Fault {
    std::string_view service;
    int64_t result;
};

inline const int64_t FAILED = ERROR_NLS_NO_COUNTRY_FILE;

// The states the text tables run in: single-byte 850, double-byte 932 (lead bytes 81-9F and
// E0-FC), and 850 whose case mapping failed at start.
enum class State { SingleByte, DoubleByte, NoCaseMap };

// The text state as the program has it after start in codePage, with the faults armed for
// the start only; the calls the start made are kept.
class NlsStart {
public:
    static constexpr const char *SERVICES[] = {"DosQueryCp", "DosQueryCtryInfo", "DosQueryDBCSEnv",
                                               "DosMapCase"};

    explicit NlsStart(const char *codePage, const std::vector<Fault> &faults = {})
    {
        setenv("WKS_CODEPAGE", codePage, 1);
        wks::FaultReset();
        for (const Fault &fault : faults)
            wks::FaultInject(fault.service, 1, fault.result);
        memset(&nlsState, 0, sizeof(nlsState));
        NlsInitialise();
        for (const char *service : SERVICES)
            callsAtStart_[service] = wks::FaultCallCount(service);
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

    uint64_t CallsAtStart(const std::string &service) const { return callsAtStart_.at(service); }

private:
    testsupport::TempHome home_;   // made before the body runs: it clears WKS_CODEPAGE
    std::map<std::string, uint64_t> callsAtStart_;
};

} // namespace nlstest
