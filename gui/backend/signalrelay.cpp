// The relay is header-only; this file gives its meta-object a home.
#include "signalrelay.h"
