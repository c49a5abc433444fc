// The moc output of the signal recorder.
#include "signal_order.h"
