// The backend double is header-only; this file gives it a meta-object.
#include "backenddouble.h"
