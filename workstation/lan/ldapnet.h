// The network under a directory connection: a name lookup and a TCP connection that each
// give up at a deadline, and why a server's certificate was refused.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <netdb.h>
#include <sys/time.h>

namespace wks {

// The blank-separated words of a text (the URLs of a server list).
std::vector<std::string> DirectoryWords(std::string_view text);

namespace directorynet {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, at least 0.
int MillisecondsLeft(Clock::time_point deadline);

// The time left as libldap takes a time-out: never zero, which it reads as "poll once".
struct timeval TimevalLeft(Clock::time_point deadline);

std::string Seconds(int seconds);

struct AddressList {
    addrinfo *first = nullptr;
    AddressList() = default;
    AddressList(const AddressList &) = delete;
    AddressList &operator=(const AddressList &) = delete;
    ~AddressList()
    {
        if (first)
            ::freeaddrinfo(first);
    }
};

// The addresses of host, looked up within the deadline. Returns true, or false with the
// reason in *why.
bool Resolve(const std::string &host, int port, Clock::time_point deadline, int timeoutSeconds, AddressList *addresses,
             std::string *why);

// A TCP connection to one of the addresses, made within the deadline; the socket, or -1
// with the reason in *why.
int ConnectSocket(const AddressList &addresses, Clock::time_point deadline, int timeoutSeconds, std::string *why);

// Why a server's certificate was refused (see lan/ldapnet.cpp); "" when the fault is not
// the certificate's.
std::string CertificateFault(const std::string &url, const std::string &host, const AddressList &addresses,
                             Clock::time_point deadline, bool ldaps);

} // namespace directorynet

} // namespace wks
