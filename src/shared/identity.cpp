// Storage of the run's identity and converter (declared in identity.h).
#include "shared/identity.h"

LogonIdentity logonIdentity;
UconvObject CodePageConverter;
