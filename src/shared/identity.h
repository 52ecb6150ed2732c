// The run's shared identity: who is logged on, where, and the code-page converter, filled
// once by the refresh driver before any refresh step and read by the catalogue. It lives
// in a folder of its own so that the catalogue reads it without depending on the driver.
#ifndef DESKREFRESH_SHARED_IDENTITY_H
#define DESKREFRESH_SHARED_IDENTITY_H

#include "platform/os2def.h"
#include "platform/uconv.h"

#define USER_NAME_SIZE 24
#define LOGON_DOMAIN_SIZE 16
#define DC_NAME_SIZE 20
#define USER_NAME_UCS_UNITS 21

struct LogonIdentity {
    CHAR userName[USER_NAME_SIZE];            /* code page, at most 23 characters */
    CHAR logonDomain[LOGON_DOMAIN_SIZE];      /* code page, at most 15 characters */
    PCSZ logonServer;                         /* inside the workstation information buffer, or null */
    CHAR dcName[DC_NAME_SIZE];                /* "\\NAME" of the domain controller, or empty */
    UniChar userNameUcs[USER_NAME_UCS_UNITS]; /* userName in UCS-2 */
};

/* Zero-filled at program start; a lookup that fails leaves its field empty. */
extern LogonIdentity logonIdentity;

/* The conversion object between the process code page and UCS-2, 0 before it is made. */
extern UconvObject CodePageConverter;

#endif
