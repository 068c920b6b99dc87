#include "port_name.h"

bool IsNativeDevicePath(const char* name) {
    return name[0] == '/';
}
