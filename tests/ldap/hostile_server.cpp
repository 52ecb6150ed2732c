// A directory server of the tests that answers in hostile ways: on 127.0.0.1 only, it speaks
// just enough LDAP to answer a bind and a search, and then sends what a bad server could.
// Usage: hostile_ldap MODE; prints the port on standard output, serves a few connections one
// after another and ends (at the latest after two minutes, or with its parent).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int CONNECTIONS_MAX = 8;
constexpr unsigned LIFETIME_SECONDS = 120;
// Caps what a length in a request's head can make ReadRequest allocate: 1 << 20 is 1048576 bytes.
constexpr size_t REQUEST_MAX = 1 << 20;
constexpr size_t ENDLESS_ENTRIES_MAX = 20000000;
constexpr size_t HUGE_VALUE_BYTES = 32000000;
constexpr size_t MANY_VALUES = 200000;
constexpr size_t WRONG_ID_ANSWERS = 100000;

// The length octets of BER. Below 128 the length is its own single byte; from 128 on, 0x84
// announces four bytes, highest first, even where fewer would do: 200 becomes 84 00 00 00 C8. Only
// the low 32 bits are written.
std::string Length(size_t length)
{
    if (length < 0x80)
        return std::string(1, static_cast<char>(length));
    std::string encoded = "\x84";
    for (int shift = 24; shift >= 0; shift -= 8)
        encoded += static_cast<char>((length >> shift) & 0xFF);
    return encoded;
}

std::string Element(unsigned char tag, const std::string &content)
{
    return std::string(1, static_cast<char>(tag)) + Length(content.size()) + content;
}

// Writes four bytes whatever the value, so 1 becomes 02 04 00 00 00 01. That covers each ID
// ReadRequest can return, since it accepts four bytes at most.
std::string Integer(uint32_t value)
{
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes += static_cast<char>((value >> shift) & 0xFF);
    return Element(0x02, bytes);
}

std::string Text(const std::string &text) { return Element(0x04, text); }

std::string Message(uint32_t id, const std::string &operation) { return Element(0x30, Integer(id) + operation); }

// The body shared by the bind answer (0x61) and the end of a search (0x65): the code as an
// ENUMERATED, then the matched DN and the message, which the protocol requires. The code gets one
// byte, so it has to stay below 128 to be read back as the same number.
std::string Result(unsigned char tag, int code)
{
    return Element(tag, Element(0x0A, std::string(1, static_cast<char>(code))) + Text("") + Text(""));
}

struct Attribute {
    std::string name;
    std::string values; // the encoded values, one after another
};

// Builds a search entry from the inside out, because each outer length depends on the finished
// content. The values arrive already encoded and are only wrapped in a set, so a caller gives an
// attribute many values by joining several Text results.
std::string Entry(uint32_t id, const std::string &dn, const std::initializer_list<Attribute> &attributes)
{
    std::string list;
    for (const Attribute &attribute : attributes)
        list += Element(0x30, Text(attribute.name) + Element(0x31, attribute.values));
    return Message(id, Element(0x64, Text(dn) + Element(0x30, list)));
}

// The attributes a domain, an application and a user entry need, so that a client goes on
// to the next search.
std::string SoundEntry(uint32_t id, const std::string &dn, const std::string &extraName = "",
                       const std::string &extraValues = "")
{
    // Without a name the extra attribute is left out entirely; otherwise it follows the sound ones
    // in the list.
    std::string extra = extraName.empty() ? "" : Element(0x30, Text(extraName) + Element(0x31, extraValues));
    std::string list = Element(0x30, Text("zrDomainName") + Element(0x31, Text("OFFICE"))) +
                       Element(0x30, Text("zrController") + Element(0x31, Text("\\\\OFFICEDC"))) +
                       Element(0x30, Text("zrAppId") + Element(0x31, Text("EDITOR"))) +
                       Element(0x30, Text("zrTitle") + Element(0x31, Text("Editor"))) +
                       Element(0x30, Text("uid") + Element(0x31, Text("alice"))) + extra;
    return Message(id, Element(0x64, Text(dn) + Element(0x30, list)));
}

bool Send(int fd, const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only a part, hence the loop. MSG_NOSIGNAL matters because clients hang up
        // in the middle of an answer: they then cause a false here, where SIGPIPE would end the
        // server.
        ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0)
            return false;
        sent += static_cast<size_t>(wrote);
    }
    return true;
}

bool ReadFully(int fd, unsigned char *buffer, size_t size)
{
    size_t got = 0;
    while (got < size) {
        // TCP may deliver a request in pieces, so reading goes on until size bytes are there. A
        // closed connection gives 0 and counts as a failure, even after some bytes have come.
        ssize_t read = ::recv(fd, buffer + got, size - got, 0);
        if (read <= 0)
            return false;
        got += static_cast<size_t>(read);
    }
    return true;
}

// One request: its message ID and the tag of its operation; false when the client is gone
// or sent what this server does not read.
bool ReadRequest(int fd, uint32_t *id, unsigned char *operation)
{
    unsigned char head[2];
    if (!ReadFully(fd, head, 2) || head[0] != 0x30)
        return false;
    size_t length = head[1];
    // In the long form the low seven bits count the length bytes that follow: 82 01 2C gives (1 <<
    // 8) | 0x2C = 300. A count of 0, the indefinite form, is refused, and more than 4 would not
    // fit the buffer.
    if (length & 0x80) {
        unsigned char bytes[4];
        size_t count = length & 0x7F;
        if (count == 0 || count > 4 || !ReadFully(fd, bytes, count))
            return false;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | bytes[i];
    }
    // Five bytes is the least a request can have: an ID of three bytes, then the operation's tag
    // and length. It also keeps byte(0) and byte(1) below inside the content.
    if (length < 5 || length > REQUEST_MAX)
        return false;
    std::string content(length, '\0');
    // The whole message is taken from the socket although only its start is looked at, so that the
    // next call begins at the next request's head.
    if (!ReadFully(fd, reinterpret_cast<unsigned char *>(content.data()), length))
        return false;
    auto byte = [&](size_t at) { return static_cast<unsigned char>(content[at]); };
    size_t idLength = byte(1);
    // The last condition keeps the operation's tag, at index 2 + idLength, inside the content:
    // with a length of 5, an ID of two bytes has its tag at index 4, and one of three bytes is
    // refused.
    if (byte(0) != 0x02 || idLength == 0 || idLength > 4 || 2 + idLength >= length)
        return false;
    *id = 0;
    for (size_t i = 0; i < idLength; ++i)
        *id = (*id << 8) | byte(2 + i);
    *operation = byte(2 + idLength);
    return true;
}

// Answers one search as the mode says; false when the connection is to end.
bool AnswerSearch(int fd, const std::string &mode, uint32_t id)
{
    const std::string done = Message(id, Result(0x65, 0));
    if (mode == "endless") {
        std::string batch;
        for (size_t i = 0; i < ENDLESS_ENTRIES_MAX; ++i) {
            batch += Entry(id, "zrAppId=E" + std::to_string(i) + ",dc=test",
                           {{"zrAppId", Text("E" + std::to_string(i))}, {"zrTitle", Text("Endless")}});
            // Sending in batches of about 64 KiB keeps this process small and saves a system call
            // per entry.
            if (batch.size() > 65536) {
                if (!Send(fd, batch))
                    return false;
                batch.clear();
            }
        }
        // The connection ends without the closing result, so a client that has read this far never
        // sees a complete answer.
        return false;
    }
    if (mode == "huge-value")
        return Send(fd, Entry(id, "dc=test", {{"zrDomainName", Text(std::string(HUGE_VALUE_BYTES, 'x'))}}) + done);
    if (mode == "many-values") {
        std::string values;
        for (size_t i = 0; i < MANY_VALUES; ++i)
            values += Text("{" + std::to_string(i) + "}P" + std::to_string(i) + "=v");
        return Send(fd, SoundEntry(id, "zrAppId=EDITOR,dc=test", "zrParameter", values) + done);
    }
    // Well-formed LDAP whose DN and value carry raw escape, bell and line-end bytes. The hyphen
    // before EQUALS also ends the hex escape, which would otherwise take in the E as a further
    // digit.
    if (mode == "control-bytes")
        return Send(fd, SoundEntry(id, "zrAppId=EDITOR\x1b[2J\r\nfake: line\x07,dc=test", "zrParameter",
                                   Text("{0}NO\x1b]0;title\x07-EQUALS\r\n")) +
                            done);
    // Each answer has an ID 1000 above the one asked for: a search with ID 2 gets 1002. At 17
    // bytes apiece they come to 1700000 bytes, and the connection then stays open, so the client
    // has to give up by its own clock.
    if (mode == "wrong-id") {
        for (size_t i = 0; i < WRONG_ID_ANSWERS; ++i)
            if (!Send(fd, Message(id + 1000, Result(0x65, 0))))
                return false;
        return true;
    }
    // The head announces 0x7FFFFFFF = 2147483647 bytes, but only 70 follow: 6 for the ID and 64 of
    // filler. A client that allocates or waits for the announced length is caught by this.
    if (mode == "ber-2gb")
        return Send(fd, std::string("\x30\x84\x7F\xFF\xFF\xFF", 6) + Integer(id) + std::string(64, '\x04'));
    // refuse-CODE: two entries of an answer, then a result that refuses for a limit or a
    // state of the server's own (size limit 4, time limit 3, busy 51, ...).
    if (mode.rfind("refuse-", 0) == 0)
        return Send(fd, SoundEntry(id, "dc=test") + SoundEntry(id, "zrAppId=EDITOR,dc=test") +
                            Message(id, Result(0x65, std::atoi(mode.c_str() + 7))));
    return true; // silent-after-bind: nothing
}

void Serve(int fd, const std::string &mode)
{
    uint32_t id = 0;
    unsigned char operation = 0;
    while (ReadRequest(fd, &id, &operation)) {
        if (operation == 0x42) // unbind
            return;
        // Requests are still read, so the client sees an open connection on which nothing comes
        // back. An unbind is handled before this and ends the connection in this mode too.
        if (mode == "silent")
            continue;
        // A bind succeeds whatever its name and password. Operations other than bind, search and
        // unbind are passed over without an answer.
        if (operation == 0x60) {
            if (!Send(fd, Message(id, Result(0x61, 0))))
                return;
        } else if (operation == 0x63) {
            if (!AnswerSearch(fd, mode, id))
                return;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: hostile_ldap endless|huge-value|many-values|control-bytes|silent|"
                             "silent-after-bind|wrong-id|ber-2gb|refuse-CODE\n");
        return 2;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::alarm(LIFETIME_SECONDS);
    std::string mode = argv[1];
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel choose a free one; getsockname then writes the
    // chosen port into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        std::perror("hostile_ldap");
        return 1;
    }
    // Printed only once the socket listens, so whoever reads the port can connect at once. The
    // flush is needed because standard output is fully buffered when it is a pipe.
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (int served = 0; served < CONNECTIONS_MAX; ++served) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept uses up one of the turns, so a lasting error ends the loop.
        if (client < 0)
            continue;
        Serve(client, mode);
        ::close(client);
    }
    return 0;
}
