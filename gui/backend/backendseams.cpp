// The seams carry no code of their own; this file gives their meta-objects a home.
#include "backendseams.h"
