// A log source that includes a configuration header. The log library may
// not use config/, so this must not compile against the log library's view.
#include "config/config.h"
#include "log/log.h"
