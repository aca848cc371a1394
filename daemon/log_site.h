// Where the daemon's log lines come from. Its lines name their function
// themselves: some carry another name than the code around them.
#pragma once

#include "log/log.h"

constexpr log_site DAEMON_LOG_SITE{"daemon", "daemon"};
