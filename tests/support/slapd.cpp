// Test support: slapd of the tests' own (see slapd.h).
#include "support/slapd.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/programs.h"

namespace testsupport {

namespace {

// Counted afresh for each launch attempt, not for SlapdStart as a whole.
constexpr auto START_WAIT = std::chrono::seconds(30);
// SlapdStop can spend this twice, once after SIGTERM and once after SIGKILL, so a stop may take
// about 20 s.
constexpr auto STOP_WAIT = std::chrono::seconds(10);
constexpr auto POLL_STEP = std::chrono::milliseconds(20);
constexpr int PORT_ATTEMPTS = 5;

// Looks in the folders by full path, since the sbin folders are often absent from an ordinary
// user's PATH.
std::filesystem::path SlapdProgram(const char *name)
{
    for (const char *folder : {"/usr/sbin", "/usr/local/sbin", "/usr/local/libexec"})
        if (std::filesystem::exists(std::filesystem::path(folder) / name))
            return std::filesystem::path(folder) / name;
    return name;
}

std::filesystem::path SchemaFile()
{
    const char *source = std::getenv("WKS_SOURCE_DIR");
    return std::filesystem::path(source != nullptr ? source : ".") / "workstation/lan/schema/deskrefresh.ldif";
}

// Tries a real TCP connection to the loopback address and drops it at once. A refused connection
// and a failed socket call both count as not accepting, so SlapdStart can simply ask again.
bool Accepts(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return connected;
}

// Builds the LDIF that slapadd turns into slapd.d. An empty providerUrl makes a provider, with the
// syncprov overlay; any other makes a consumer that replicates from that URL. A blank line ends an
// LDIF entry, so the optional attributes must be appended before the blank line that closes their
// entry.
std::string Configuration(const std::filesystem::path &folder, const std::string &providerUrl, const SlapdTls *tls)
{
    std::string config =
        "dn: cn=config\nobjectClass: olcGlobal\ncn: config\n"
        "olcPidFile: " +
        (folder / "slapd.pid").string() + "\n";
    if (tls)
        config += "olcTLSCertificateFile: " + tls->certificate.string() + "\nolcTLSCertificateKeyFile: " +
                  tls->key.string() + "\n";
    // This first line break closes the cn=config entry; the TLS attributes above belong to that
    // entry and would be lost to it if added later.
    config += "\n"
              "dn: cn=module{0},cn=config\nobjectClass: olcModuleList\ncn: module{0}\n"
              "olcModulePath: /usr/lib/ldap\nolcModuleLoad: back_mdb\nolcModuleLoad: syncprov\n\n"
              "dn: cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: schema\n\n"
              "include: file:///etc/ldap/schema/core.ldif\n\n"
              "include: file:///etc/ldap/schema/cosine.ldif\n\n"
              "include: file://" +
              SchemaFile().string() + "\n\n"
                                      "dn: olcDatabase={-1}frontend,cn=config\nobjectClass: olcDatabaseConfig\nobjectClass: olcFrontendConfig\n"
                                      "olcDatabase: {-1}frontend\nolcSizeLimit: unlimited\n\n"
                                      "dn: olcDatabase={1}mdb,cn=config\nobjectClass: olcDatabaseConfig\nobjectClass: olcMdbConfig\n"
                                      "olcDatabase: {1}mdb\nolcSuffix: " +
              std::string(SLAPD_SUFFIX) + "\n"
                                          "olcDbDirectory: " +
              (folder / "db").string() + "\n"
                                         "olcRootDN: " +
              std::string(SLAPD_ADMIN) + "\nolcRootPW: " + SLAPD_ADMIN_PASSWORD + "\n"
                                                                                  "olcDbMaxSize: 4294967296\nolcDbNoSync: TRUE\nolcSizeLimit: unlimited\n"
                                                                                  "olcDbIndex: objectClass eq\nolcDbIndex: uid eq\nolcDbIndex: zrAppId eq\n"
                                                                                  "olcDbIndex: entryCSN,entryUUID eq\n"
                                                                                  "olcAccess: to * by * read\n";
    // Still inside the mdb database's entry, which the blank line below closes. The retry value "1
    // +" means every second without limit, so a consumer may start before its provider or outlast
    // a restart of it.
    if (!providerUrl.empty())
        config += "olcSyncrepl: rid=001 provider=" + providerUrl + " bindmethod=simple binddn=\"" + SLAPD_ADMIN +
                  "\" credentials=" + SLAPD_ADMIN_PASSWORD + " searchbase=\"" + SLAPD_SUFFIX +
                  "\" type=refreshAndPersist retry=\"1 +\" timeout=5 network-timeout=5\n";
    config += "\n";
    if (providerUrl.empty())
        config += "dn: olcOverlay={0}syncprov,olcDatabase={1}mdb,cn=config\nobjectClass: olcOverlayConfig\n"
                  "objectClass: olcSyncProvConfig\nolcOverlay: {0}syncprov\n";
    return config;
}

// Debian's own first configuration, as its package's set-up fills it in, in the folder.
std::optional<std::string> DebianConfiguration(const std::filesystem::path &folder, const std::string &sizeLimit)
{
    std::string config = FileBytes("/usr/share/slapd/slapd.init.ldif");
    if (config.empty())
        return std::nullopt;
    // Applied in this order, each to every occurrence. A text that the installed file does not
    // contain is passed over without an error.
    const std::pair<std::string, std::string> fills[] = {
        {"/var/run/slapd/slapd.pid", (folder / "slapd.pid").string()},
        {"/var/run/slapd/slapd.args", (folder / "slapd.args").string()},
        {"olcDbDirectory: /var/lib/ldap", "olcDbDirectory: " + (folder / "db").string()},
        {"@SUFFIX@", SLAPD_SUFFIX},
        {"@PASSWORD@", SLAPD_ADMIN_PASSWORD},
        {"olcSizeLimit: 500", "olcSizeLimit: " + sizeLimit},
        {"include: file:///etc/ldap/schema/inetorgperson.ldif\n",
         "include: file:///etc/ldap/schema/inetorgperson.ldif\n\ninclude: file://" + SchemaFile().string() + "\n"},
    };
    // The search goes on behind the inserted text, not at its start. The schema replacement begins
    // with the very line it replaces, so searching from the same place again would find it for
    // ever.
    for (const auto &[from, to] : fills)
        for (size_t at = config.find(from); at != std::string::npos; at = config.find(from, at + to.size()))
            config.replace(at, from.size(), to);
    return config;
}

std::string Log(const std::filesystem::path &folder) { return FileBytes(folder / "slapd.log"); }

// Returns the child's process ID, or -1 when fork fails. A failed exec is not seen here: the child
// exits with 127, which the caller notices through Ended.
pid_t Launch(const std::filesystem::path &folder, int port, int tlsPort, bool outlivesStarter)
{
    std::string listen = "ldap://127.0.0.1:" + std::to_string(port) + "/";
    if (tlsPort != 0)
        listen += " ldaps://127.0.0.1:" + std::to_string(tlsPort) + "/";
    // Made before the fork, so that the child need not allocate memory, which can hang in the copy
    // of a process that had other threads.
    std::string program = SlapdProgram("slapd").string(), config = (folder / "slapd.d").string(),
                log = (folder / "slapd.log").string();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Its own session and no descriptor of the test's: CTest waits for the pipes it
        // hands out, and the fixture's server outlives the fixture's program.
        ::setsid();
        // A test that dies takes its servers with it; the fixture's outlives its program.
        if (!outlivesStarter)
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        int in = ::open("/dev/null", O_RDONLY);
        // Emptied at every launch, so Log shows the latest attempt alone and an "Address already
        // in use" from an earlier port cannot be mistaken for a new one.
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        for (int fd = 3; fd < 1024; ++fd)
            ::close(fd);
        ::execl(program.c_str(), "slapd", "-F", config.c_str(), "-h", listen.c_str(), "-d", "0", nullptr);
        ::_exit(127);
    }
    // The -d option keeps slapd in the foreground even at level 0, so this ID stays the server's
    // own and can be signalled and waited for.
    return pid;
}

// Tells without blocking whether the process is over, for children and for servers started by
// another program. A child that has ended is reaped here, so its status is gone afterwards and a
// later call takes the path for processes that are not children.
bool Ended(pid_t pid)
{
    int status = 0;
    pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid)
        return true;
    if (waited == 0)
        return false;
    // Not a child of ours (the fixture's server): gone, or a zombie nobody reaped yet.
    if (::kill(pid, 0) != 0)
        return true;
    std::string stat = FileBytes("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the program name in parentheses, which may itself hold spaces or
    // parentheses, hence the search from the end. In "1234 (slapd) Z 1" the last ')' is at index
    // 11 and the state at 13. If the process vanished meanwhile the text is empty and the answer
    // is false; the next poll finds it gone.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Ended is asked before the clock, so a process that is already over gives true even with a limit
// of zero.
bool WaitEnded(pid_t pid, std::chrono::steady_clock::duration limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Ended(pid)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(POLL_STEP);
    }
    return true;
}

} // namespace

// Binds to port 0, which lets the kernel pick a free port, and reads the choice back. The socket
// is closed before returning, so the port is only likely to be free, not reserved; SlapdStart
// retries for that reason. 0 means that no port could be found.
int FreePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

std::string Slapd::Url(const std::string &base) const
{
    return "ldap://127.0.0.1:" + std::to_string(port) + "/" + base;
}

// Fills the folder offline with slapadd, first the configuration and then a provider's data, and
// only then launches the server and polls its port. Each failure leaves its reason in *why, which
// must not be null.
std::optional<Slapd> SlapdStart(const std::filesystem::path &folder, const SlapdOptions &options, std::string *why)
{
    const std::string &providerUrl = options.providerUrl;
    const SlapdTls *tls = options.tls;
    std::error_code ignored;
    // Whatever the folder held is deleted, so it must belong to this server alone and no running
    // server may still use it.
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder / "slapd.d");
    std::filesystem::create_directories(folder / "db");
    if (options.debianDefaults) {
        std::optional<std::string> debian = DebianConfiguration(folder, options.sizeLimit);
        if (!debian) {
            *why = "Debian's slapd configuration (/usr/share/slapd/slapd.init.ldif) is not installed";
            return std::nullopt;
        }
        std::ofstream(folder / "config.ldif") << *debian;
    } else {
        std::ofstream(folder / "config.ldif") << Configuration(folder, providerUrl, tls);
    }
    // Database 0 is the configuration itself. It must be loaded first, because the -n1 runs below
    // find the mdb database through slapd.d.
    ProgramResult made = RunProgram(SlapdProgram("slapadd"),
                                    {"-n0", "-F", (folder / "slapd.d").string(), "-l", (folder / "config.ldif").string()});
    if (made.exitCode != 0) {
        *why = "slapadd of the configuration failed: " + made.err;
        return std::nullopt;
    }
    // A provider starts with the suffix's entry; a consumer receives it.
    if (providerUrl.empty()) {
        std::ofstream(folder / "suffix.ldif") << "dn: " << SLAPD_SUFFIX
                                              << "\nobjectClass: dcObject\nobjectClass: organization\no: test\ndc: test\n";
        made = RunProgram(SlapdProgram("slapadd"),
                          {"-n1", "-F", (folder / "slapd.d").string(), "-l", (folder / "suffix.ldif").string()});
        if (made.exitCode != 0) {
            *why = "slapadd of the suffix failed: " + made.err;
            return std::nullopt;
        }
        if (!options.preload.empty()) {
            // The suffix's entry is already in the database, so the preload file must not bring it
            // again. -q leaves out some consistency checks for speed.
            made = RunProgram(SlapdProgram("slapadd"),
                              {"-q", "-n1", "-F", (folder / "slapd.d").string(), "-l", options.preload.string()});
            if (made.exitCode != 0) {
                *why = "slapadd of " + options.preload.string() + " failed: " + made.err;
                return std::nullopt;
            }
        }
    }
    for (int attempt = 0; attempt < PORT_ATTEMPTS; ++attempt) {
        int port = FreePort(), tlsPort = tls ? FreePort() : 0;
        // FreePort releases its port before returning, so two calls can give the same number; such
        // a pair is not launched. Without TLS tlsPort is 0, which differs from a usable port.
        pid_t pid = port != 0 && tlsPort != port ? Launch(folder, port, tlsPort, options.outlivesStarter) : -1;
        if (pid <= 0) {
            *why = "slapd could not be started";
            return std::nullopt;
        }
        auto deadline = std::chrono::steady_clock::now() + START_WAIT;
        bool ready = false, ended = false;
        // Ends at the first of three events: the port accepts, the process is over, or the time is
        // up. Watching the process spares the full wait when slapd gives up at once, for example
        // over a bad configuration.
        while (!ready && !ended && std::chrono::steady_clock::now() < deadline) {
            ready = Accepts(port);
            ended = !ready && Ended(pid);
            if (!ready && !ended)
                std::this_thread::sleep_for(POLL_STEP);
        }
        if (ready) {
            // FixtureSlapd reads these two files, possibly in another process, so they are written
            // only once the server accepts connections.
            std::ofstream(folder / "port") << port << "\n";
            std::ofstream(folder / "pid") << pid << "\n";
            return Slapd{pid, port, tlsPort, folder};
        }
        // Only a server that ran out of time is stopped. One that ended was already reaped by
        // Ended, and its ID may since belong to another process.
        if (!ended)
            SlapdStop(pid);
        *why = "slapd did not start on port " + std::to_string(port) + ": " + Log(folder);
        // Someone else took the port between the probe and slapd's bind: try another.
        if (Log(folder).find("Address already in use") == std::string::npos)
            return std::nullopt;
    }
    // Reached when every attempt lost its port; *why then tells of the last one.
    return std::nullopt;
}

bool SlapdStop(pid_t pid)
{
    // Besides meaning that nothing was started, 0 and negative values would make kill signal whole
    // groups of processes.
    if (pid <= 0)
        return true;
    ::kill(pid, SIGTERM);
    if (WaitEnded(pid, STOP_WAIT))
        return true;
    ::kill(pid, SIGKILL);
    return WaitEnded(pid, STOP_WAIT);
}

// Finds the server through the files SlapdStart left in its folder. The result has no TLS port
// filled in, and its process is usually not a child of the caller, which Ended allows for.
std::optional<Slapd> FixtureSlapd()
{
    const char *folder = std::getenv("WKS_TEST_SLAPD_DIR");
    if (folder == nullptr)
        return std::nullopt;
    Slapd server;
    server.folder = folder;
    std::ifstream port(server.folder / "port"), pid(server.folder / "pid");
    if (!(port >> server.port) || !(pid >> server.pid))
        return std::nullopt;
    return server;
}

std::filesystem::path WritePasswordFile(const std::filesystem::path &folder, const std::string &name,
                                        const std::string &password, unsigned mode)
{
    std::filesystem::path file = folder / name;
    // Written exactly as given, with no line break added. The file is closed at the end of this
    // statement, so even a mode without write permission, set next, does not hinder the writing;
    // chmod also makes the mode independent of the umask.
    std::ofstream(file, std::ios::binary) << password;
    ::chmod(file.c_str(), mode);
    return file;
}

} // namespace testsupport
