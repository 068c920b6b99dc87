#include "protocol_operations.h"

// Shared by every family, below the dispatcher, so that a family links
// without it.
bool transferRunning;
