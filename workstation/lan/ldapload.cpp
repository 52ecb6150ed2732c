// The directory library, loaded when a workstation first talks to a directory: the entries
// of libldap that the directory client calls, each passing the call on to the library. A
// program that never uses a directory (every refresh from a domain file) does not pay for
// loading the library and the dozen it needs (TLS, SASL, …) at every start. When it cannot
// be loaded every call fails as a failed connection does, and DirectoryLibraryFault says
// which library and why.
//
// The entries are hidden: they serve this library alone and never stand in for the real
// ones of another library in the process.
// The fuzz build, and the sanitizer build without WKS_SANITIZE_LOADED, link the library at
// the start instead (see workstation/CMakeLists.txt).
#ifndef WKS_LDAP_LINKED

#pragma GCC visibility push(hidden)
#include <gnutls/x509.h>
#include <ldap.h>
#include <openldap.h>
#pragma GCC visibility pop

#include <dlfcn.h>

#include <string>

#include "lan/ldapclient.h"

namespace {

#pragma GCC visibility push(hidden)

#ifndef WKS_LDAP_LIBRARY
#error "WKS_LDAP_LIBRARY names the directory library to load (its soname)"
#endif

constexpr char UNAVAILABLE[] = "the directory library " WKS_LDAP_LIBRARY " could not be loaded";

#ifndef WKS_GNUTLS_LIBRARY
#error "WKS_GNUTLS_LIBRARY names the TLS library that libldap uses (its soname)"
#endif

// The TLS library (which libldap needs, and whose certificate checks name why a server
// was refused) and then libldap, loaded once; why not, for a person.
struct Loaded {
    void *tls = nullptr;
    void *ldap = nullptr;
    std::string fault;
};

std::string Unloadable(const char *library)
{
    const char *said = dlerror();
    return std::string("the directory library ") + library + " could not be loaded" +
           (said != nullptr ? std::string(" (") + said + ")" : std::string());
}

const Loaded &Libraries()
{
    static const Loaded loaded = [] {
        Loaded libraries;
        libraries.tls = dlopen(WKS_GNUTLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (libraries.tls == nullptr) {
            libraries.fault = Unloadable(WKS_GNUTLS_LIBRARY);
            return libraries;
        }
        libraries.ldap = dlopen(WKS_LDAP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (libraries.ldap == nullptr)
            libraries.fault = Unloadable(WKS_LDAP_LIBRARY);
        return libraries;
    }();
    return loaded;
}

void *Library() { return Libraries().ldap; }

void *TlsLibrary() { return Libraries().ldap != nullptr ? Libraries().tls : nullptr; }

// The library's entry of the given name, typed as our own of that name; null when the
// library cannot be loaded or lacks it.
template <typename Function>
Function *EntryOf(void *library, Function *, const char *name)
{
    return library != nullptr ? reinterpret_cast<Function *>(dlsym(library, name)) : nullptr;
}

template <typename Function>
Function *Entry(Function *function, const char *name)
{
    return EntryOf(Library(), function, name);
}

#pragma GCC visibility pop

} // namespace

// Each entry resolves its counterpart once, then calls it; without it, the answer a failed
// connection gives (an error code, no entry, nothing to free).
#define WKS_LDAP_ENTRY(name) static auto *const entry = Entry(&::name, #name)
#define WKS_TLS_ENTRY(name) static auto *const entry = EntryOf(TlsLibrary(), &::name, #name)

#pragma GCC visibility push(hidden)
extern "C" {

char *ldap_err2string(int err)
{
    WKS_LDAP_ENTRY(ldap_err2string);
    return entry != nullptr ? entry(err) : const_cast<char *>(UNAVAILABLE);
}

int ldap_url_parse(LDAP_CONST char *url, LDAPURLDesc **ludpp)
{
    WKS_LDAP_ENTRY(ldap_url_parse);
    if (entry == nullptr) {
        if (ludpp != nullptr)
            *ludpp = nullptr;
        return LDAP_URL_ERR_MEM;
    }
    return entry(url, ludpp);
}

void ldap_free_urldesc(LDAPURLDesc *ludp)
{
    WKS_LDAP_ENTRY(ldap_free_urldesc);
    if (entry != nullptr)
        entry(ludp);
}

int ldap_set_option(LDAP *ld, int option, LDAP_CONST void *invalue)
{
    WKS_LDAP_ENTRY(ldap_set_option);
    return entry != nullptr ? entry(ld, option, invalue) : LDAP_OPT_ERROR;
}

int ldap_get_option(LDAP *ld, int option, void *outvalue)
{
    WKS_LDAP_ENTRY(ldap_get_option);
    return entry != nullptr ? entry(ld, option, outvalue) : LDAP_OPT_ERROR;
}

int ldap_start_tls_s(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls)
{
    WKS_LDAP_ENTRY(ldap_start_tls_s);
    return entry != nullptr ? entry(ld, serverctrls, clientctrls) : LDAP_CONNECT_ERROR;
}

int ldap_sasl_bind(LDAP *ld, LDAP_CONST char *dn, LDAP_CONST char *mechanism, struct berval *cred,
                   LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp)
{
    WKS_LDAP_ENTRY(ldap_sasl_bind);
    return entry != nullptr ? entry(ld, dn, mechanism, cred, serverctrls, clientctrls, msgidp) : LDAP_CONNECT_ERROR;
}

int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result)
{
    WKS_LDAP_ENTRY(ldap_result);
    if (entry == nullptr) {
        if (result != nullptr)
            *result = nullptr;
        return -1;
    }
    return entry(ld, msgid, all, timeout, result);
}

int ldap_parse_result(LDAP *ld, LDAPMessage *res, int *errcodep, char **matcheddnp, char **diagmsgp,
                      char ***referralsp, LDAPControl ***serverctrls, int freeit)
{
    WKS_LDAP_ENTRY(ldap_parse_result);
    return entry != nullptr ? entry(ld, res, errcodep, matcheddnp, diagmsgp, referralsp, serverctrls, freeit)
                            : LDAP_CONNECT_ERROR;
}

int ldap_add_ext_s(LDAP *ld, LDAP_CONST char *dn, LDAPMod **attrs, LDAPControl **serverctrls,
                   LDAPControl **clientctrls)
{
    WKS_LDAP_ENTRY(ldap_add_ext_s);
    return entry != nullptr ? entry(ld, dn, attrs, serverctrls, clientctrls) : LDAP_CONNECT_ERROR;
}

int ldap_modify_ext_s(LDAP *ld, LDAP_CONST char *dn, LDAPMod **mods, LDAPControl **serverctrls,
                      LDAPControl **clientctrls)
{
    WKS_LDAP_ENTRY(ldap_modify_ext_s);
    return entry != nullptr ? entry(ld, dn, mods, serverctrls, clientctrls) : LDAP_CONNECT_ERROR;
}

int ldap_delete_ext_s(LDAP *ld, LDAP_CONST char *dn, LDAPControl **serverctrls, LDAPControl **clientctrls)
{
    WKS_LDAP_ENTRY(ldap_delete_ext_s);
    return entry != nullptr ? entry(ld, dn, serverctrls, clientctrls) : LDAP_CONNECT_ERROR;
}

int ldap_unbind_ext_s(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls)
{
    WKS_LDAP_ENTRY(ldap_unbind_ext_s);
    return entry != nullptr ? entry(ld, serverctrls, clientctrls) : LDAP_SUCCESS;
}

int ldap_msgfree(LDAPMessage *message)
{
    WKS_LDAP_ENTRY(ldap_msgfree);
    return entry != nullptr ? entry(message) : -1;
}

void ldap_memfree(void *memory)
{
    WKS_LDAP_ENTRY(ldap_memfree);
    if (entry != nullptr)
        entry(memory);
}

void ber_free(BerElement *ber, int freebuf)
{
    WKS_LDAP_ENTRY(ber_free);
    if (entry != nullptr)
        entry(ber, freebuf);
}

int ldap_init_fd(ber_socket_t fd, int proto, LDAP_CONST char *url, LDAP **ldp)
{
    WKS_LDAP_ENTRY(ldap_init_fd);
    if (entry == nullptr) {
        if (ldp != nullptr)
            *ldp = nullptr;
        return LDAP_CONNECT_ERROR;
    }
    return entry(fd, proto, url, ldp);
}

int ldap_install_tls(LDAP *ld)
{
    WKS_LDAP_ENTRY(ldap_install_tls);
    return entry != nullptr ? entry(ld) : LDAP_CONNECT_ERROR;
}

int ldap_search_ext(LDAP *ld, LDAP_CONST char *base, int scope, LDAP_CONST char *filter, char **attrs,
                    int attrsonly, LDAPControl **serverctrls, LDAPControl **clientctrls, struct timeval *timeout,
                    int sizelimit, int *msgidp)
{
    WKS_LDAP_ENTRY(ldap_search_ext);
    return entry != nullptr ? entry(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout,
                                    sizelimit, msgidp)
                            : LDAP_CONNECT_ERROR;
}

int ldap_abandon_ext(LDAP *ld, int msgid, LDAPControl **serverctrls, LDAPControl **clientctrls)
{
    WKS_LDAP_ENTRY(ldap_abandon_ext);
    return entry != nullptr ? entry(ld, msgid, serverctrls, clientctrls) : LDAP_SUCCESS;
}

int ldap_get_dn_ber(LDAP *ld, LDAPMessage *e, BerElement **berout, struct berval *dn)
{
    WKS_LDAP_ENTRY(ldap_get_dn_ber);
    if (entry == nullptr) {
        if (berout != nullptr)
            *berout = nullptr;
        return LDAP_DECODING_ERROR;
    }
    return entry(ld, e, berout, dn);
}

int ldap_get_attribute_ber(LDAP *ld, LDAPMessage *e, BerElement *ber, struct berval *attr, struct berval **vals)
{
    WKS_LDAP_ENTRY(ldap_get_attribute_ber);
    return entry != nullptr ? entry(ld, e, ber, attr, vals) : LDAP_DECODING_ERROR;
}

void ber_memfree(void *p)
{
    WKS_LDAP_ENTRY(ber_memfree);
    if (entry != nullptr)
        entry(p);
}

int ber_sockbuf_ctrl(Sockbuf *sb, int opt, void *arg)
{
    WKS_LDAP_ENTRY(ber_sockbuf_ctrl);
    return entry != nullptr ? entry(sb, opt, arg) : -1;
}

int gnutls_x509_crt_init(gnutls_x509_crt_t *cert)
{
    WKS_TLS_ENTRY(gnutls_x509_crt_init);
    return entry != nullptr ? entry(cert) : GNUTLS_E_INTERNAL_ERROR;
}

void gnutls_x509_crt_deinit(gnutls_x509_crt_t cert)
{
    WKS_TLS_ENTRY(gnutls_x509_crt_deinit);
    if (entry != nullptr)
        entry(cert);
}

int gnutls_x509_crt_import(gnutls_x509_crt_t cert, const gnutls_datum_t *data, gnutls_x509_crt_fmt_t format)
{
    WKS_TLS_ENTRY(gnutls_x509_crt_import);
    return entry != nullptr ? entry(cert, data, format) : GNUTLS_E_INTERNAL_ERROR;
}

unsigned gnutls_x509_crt_check_hostname(gnutls_x509_crt_t cert, const char *hostname)
{
    WKS_TLS_ENTRY(gnutls_x509_crt_check_hostname);
    return entry != nullptr ? entry(cert, hostname) : 0;
}

} // extern "C"
#pragma GCC visibility pop

std::string wks::DirectoryLibraryFault()
{
    return Libraries().fault;
}

#else

#include "lan/ldapclient.h"

std::string wks::DirectoryLibraryFault() { return ""; }

#endif // WKS_LDAP_LINKED
