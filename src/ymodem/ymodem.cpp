#include "ymodem.h"
