#include "port_name.h"

bool IsNativeDevicePath(const char*) {
    return false;
}
