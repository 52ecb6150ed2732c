// The network under a directory connection: a name lookup of its own threads and a TCP
// connection, each within the deadline, and the second handshake that names why a
// server's certificate was refused.
#include "lan/ldapnet.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <gnutls/x509.h>
#include <ldap.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openldap.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wks::directorynet {

int MillisecondsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

struct timeval TimevalLeft(Clock::time_point deadline)
{
    int left = MillisecondsLeft(deadline);
    // libldap takes a zero time-out as "poll once"; a millisecond keeps it a wait.
    if (left == 0)
        left = 1;
    return {left / 1000, (left % 1000) * 1000};
}

std::string Seconds(int seconds) { return std::to_string(seconds) + " s"; }

namespace {

// A name lookup of its own threads (getaddrinfo_a), so that the caller can give up at the
// deadline. A lookup that cannot be cancelled keeps its few bytes until it ends.
struct Lookup {
    std::string host, service;
    addrinfo hints{};
    gaicb request{};
};

} // namespace

bool Resolve(const std::string &host, int port, Clock::time_point deadline, int timeoutSeconds, AddressList *addresses,
             std::string *why)
{
    std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses->first) == 0)
        return true;
    auto lookup = std::make_unique<Lookup>();
    lookup->host = host;
    lookup->service = service;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb *requests[1] = {&lookup->request};
    if (::getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr) != 0) {
        *why = "the host name " + host + " cannot be looked up";
        return false;
    }
    int status = EAI_INPROGRESS;
    for (int round = 0; round < 100000 && (status = ::gai_error(&lookup->request)) == EAI_INPROGRESS; ++round) {
        int left = MillisecondsLeft(deadline);
        if (left == 0)
            break;
        struct timespec wait {
            left / 1000, static_cast<long>(left % 1000) * 1000000
        };
        ::gai_suspend(requests, 1, &wait);
    }
    if (status == EAI_INPROGRESS) {
        if (::gai_cancel(&lookup->request) != EAI_CANCELED)
            (void)lookup.release(); // still being written to; it is freed by nobody, once
        *why = "the host name " + host + " was not resolved within " + Seconds(timeoutSeconds);
        return false;
    }
    if (status != 0) {
        *why = "the host name " + host + " is not known (" + ::gai_strerror(status) + ")";
        return false;
    }
    addresses->first = lookup->request.ar_result;
    return true;
}

// A TCP connection to one of the addresses, made within the deadline; the socket, or -1
// with the reason in *why.
int ConnectSocket(const AddressList &addresses, Clock::time_point deadline, int timeoutSeconds, std::string *why)
{
    std::string failure;
    for (const addrinfo *address = addresses.first; address; address = address->ai_next) {
        int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            failure = std::string("no socket: ") + std::strerror(errno);
            continue;
        }
        int error = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            pollfd wanted{fd, POLLOUT, 0};
            int ready = ::poll(&wanted, 1, MillisecondsLeft(deadline));
            socklen_t size = sizeof error;
            if (ready == 0)
                error = ETIMEDOUT;
            else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
        if (error == 0) {
            int flags = ::fcntl(fd, F_GETFL);
            int on = 1;
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            // Small requests and answers: waiting to fill a segment only adds latency.
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
            return fd;
        }
        ::close(fd);
        failure = error == ECONNREFUSED ? "the connection was refused"
                  : error == ETIMEDOUT  ? "no connection within " + Seconds(timeoutSeconds)
                                        : std::string("no connection: ") + std::strerror(error);
        if (MillisecondsLeft(deadline) == 0)
            break;
    }
    *why = failure.empty() ? "the host has no address" : failure;
    return -1;
}

// Why a server's certificate was refused, found by a second handshake that does not insist
// on it and is closed at once, nothing sent over it: libldap keeps no words of its own for
// an untrusted certificate, and loses those for a wrong name, so the name is checked here
// with the TLS library libldap uses. "" when that handshake fails as well (the fault is
// not the certificate's).
std::string CertificateFault(const std::string &url, const std::string &host, const AddressList &addresses,
                             Clock::time_point deadline, bool ldaps)
{
    std::string ignored;
    int fd = ConnectSocket(addresses, deadline, 1, &ignored);
    LDAP *ld = nullptr;
    if (fd < 0)
        return "";
    if (ldap_init_fd(fd, LDAP_PROTO_TCP, url.c_str(), &ld) != LDAP_SUCCESS || !ld) {
        ::close(fd);
        return "";
    }
    int version = LDAP_VERSION3, allow = LDAP_OPT_X_TLS_ALLOW, fresh = 0;
    struct timeval left = TimevalLeft(deadline);
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &left);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &left);
    ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &allow);
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &fresh);
    int code = ldaps ? ldap_install_tls(ld) : ldap_start_tls_s(ld, nullptr, nullptr);
    struct berval der {};
    bool namesHost = true;
    if (code == LDAP_SUCCESS && ldap_get_option(ld, LDAP_OPT_X_TLS_PEERCERT, &der) == LDAP_OPT_SUCCESS && der.bv_val) {
        gnutls_x509_crt_t certificate = nullptr;
        gnutls_datum_t data{reinterpret_cast<unsigned char *>(der.bv_val), static_cast<unsigned>(der.bv_len)};
        if (gnutls_x509_crt_init(&certificate) == GNUTLS_E_SUCCESS) {
            if (gnutls_x509_crt_import(certificate, &data, GNUTLS_X509_FMT_DER) == GNUTLS_E_SUCCESS)
                namesHost = gnutls_x509_crt_check_hostname(certificate, host.c_str()) != 0;
            gnutls_x509_crt_deinit(certificate);
        }
        ber_memfree(der.bv_val);
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    if (code != LDAP_SUCCESS)
        return "";
    if (!namesHost)
        return "the server's certificate is not made out to " + host;
    return "the server's certificate is not trusted: no CA the workstation trusts signed it, or it is out of date";
}

} // namespace wks::directorynet
