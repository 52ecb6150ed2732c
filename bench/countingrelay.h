// A relay on 127.0.0.1 to a server, one connection at a time, that counts the bytes the
// server sends: what a program talking through it receives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace storm {

// Joins a client on a loopback port to the server's port and copies bytes both ways, adding up
// those read from the server. The constructor prepares the listener and starts a thread in Serve,
// which accepts a client, connects to the server and leaves the pair to Pump until either side
// ends. The caller's thread shares two atomics with it: the stop flag and the running total.
class CountingRelay {
public:
    explicit CountingRelay(int serverPort) : serverPort_(serverPort)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // sin_port is still zero, so bind takes a free port and getsockname writes it back into
        // address. On failure port_ stays 0 and no thread starts.
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~CountingRelay()
    {
        // Both polls time out, after 100 ms in Serve and 1,000 ms in Pump, so an idle thread still
        // sees the flag. The listener is closed only after the join because Serve uses it.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            ::close(listener_);
    }
    int Port() const { return port_; }
    uint64_t Received() const { return received_.load(); }

private:
    void Serve()
    {
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0)
                continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(serverPort_));
            if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
                Pump(client, server);
            if (server >= 0)
                ::close(server);
            ::close(client);
        }
    }
    void Pump(int client, int server)
    {
        char buffer[65536];
        for (;;) {
            pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(both, 2, 1000) < 0 || stop_)
                return;
            for (int side = 0; side < 2; ++side) {
                // A hang-up or error must reach read as well, whose result then ends Pump;
                // skipped, it would make poll return at once forever.
                if (!(both[side].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t got = ::read(both[side].fd, buffer, sizeof buffer);
                if (got <= 0)
                    return;
                if (side == 1)
                    received_ += static_cast<uint64_t>(got);
                // send may take only part of the buffer. MSG_NOSIGNAL turns a vanished peer into
                // an error return instead of a SIGPIPE.
                for (ssize_t sent = 0; sent < got;) {
                    ssize_t put = ::send(both[1 - side].fd, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                    if (put <= 0)
                        return;
                    sent += put;
                }
            }
        }
    }

    int serverPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    std::thread thread_;
};

} // namespace storm
