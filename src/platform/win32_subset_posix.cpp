#include "win32_subset.h"
