#include "systemdinhibit.h"
